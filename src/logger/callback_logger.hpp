// Turns every write of the process logger into one "error" message.
#pragma once

#include <cstddef>
#include <string_view>

#include "logger/message_callback.hpp"

namespace hollowgate::logger {

class CallbackLogger {
public:
    explicit CallbackLogger(MessageCallback cb) : callback(std::move(cb)) {}

    // One write is one message: the text without white space at its ends.
    // Never fails; returns the count of bytes taken (all of them).
    std::size_t Write(std::string_view bytes) const;

    MessageCallback callback;
};

// Routes the process logger into `callback` through a CallbackLogger.
void RouteProcessLoggerTo(MessageCallback callback);

}  // namespace hollowgate::logger
