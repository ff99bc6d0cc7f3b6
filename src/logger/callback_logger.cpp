/*
 * Passes process logger output to a message callback; the bytes carry no severity, so even an info
 * line arrives as "error", without its closing line feed.
 */
#include "logger/callback_logger.hpp"

#include "logger/process_logger.hpp"
#include "text/unicode_space.hpp"

namespace hollowgate::logger {

std::size_t CallbackLogger::Write(std::string_view bytes) const {
    callback("error", text::TrimUnicodeSpace(bytes));
    return bytes.size();
}

void RouteProcessLoggerTo(MessageCallback callback) {
    SetProcessLoggerOutput([logger = CallbackLogger(std::move(callback))](std::string_view bytes) { logger.Write(bytes); });
}

}  // namespace hollowgate::logger
