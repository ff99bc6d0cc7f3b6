#include "net/error.hpp"

#include <asio/error.hpp>

#include <cctype>

namespace hollowgate {

Error FromErrorCode(std::error_code ec) {
    if (ec == asio::error::eof) return Error("EOF", ec);
#if defined(_WIN32)
    // Wine completes a read pending on a socket closed under it with
    // ERROR_HANDLES_CLOSED, which has no text there; Windows says aborted.
    constexpr int kHandlesClosed = 676;
    if (ec.category() == asio::system_category() && ec.value() == kHandlesClosed) ec = asio::error::operation_aborted;
#endif
    // Lower-case the first letter so texts read the same on every system
    // ("connection refused", "network is unreachable").
    std::string text = ec.message();
    if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) && std::islower(static_cast<unsigned char>(text[1]))) {
        text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    }
    return Error(std::move(text), ec);
}

namespace {

class StreamCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "hollowgate.stream"; }
    std::string message(int) const override { return "unexpected EOF"; }
};

}  // namespace

Error UnexpectedEof() {
    static const StreamCategory category;
    return Error("unexpected EOF", std::error_code(1, category));
}

Error TimeoutError() { return Error("i/o timeout", std::make_error_code(std::errc::timed_out)); }

bool IsCleanEnd(const Error& e) { return e.Code() == asio::error::eof; }

}  // namespace hollowgate
