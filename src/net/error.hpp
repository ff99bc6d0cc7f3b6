// Errors are values: a text the user reads, and the system code it came from.
//
// Where the texts come from: the system's failures get fixed English words
// from FromErrorCode below, never the system's own message; the program's
// own failures are written where they happen (Fail("unrecognized address
// type")); each layer a failure passes on its way up puts what it was doing
// in front with wrap ("socks connect tcp HOST:PORT->TARGET: i/o timeout").
// So a line in the message log reads from the outermost step to the cause,
// and the words that choose a SOCKS5 reply code are always the same ones.
#pragma once

#include <expected>
#include <string>
#include <system_error>
#include <utility>

namespace hollowgate::net {

class Error {
public:
    Error() = default;
    explicit Error(std::string text) : text_(std::move(text)) {}
    Error(std::string text, std::error_code code) : text_(std::move(text)), code_(code) {}

    const std::string& Text() const noexcept { return text_; }
    std::error_code Code() const noexcept { return code_; }

private:
    std::string text_;
    std::error_code code_;
};

template <typename T>
using Result = std::expected<T, Error>;

// "message: cause" — the cause's text is kept whole so wraps nest.
inline Error Wrap(std::string_view message, const Error& cause) {
    std::string text;
    text.reserve(message.size() + 2 + cause.Text().size());
    text.append(message).append(": ").append(cause.Text());
    return Error(std::move(text), cause.Code());
}

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// A system failure's text: English, the same on every platform and in
// every display language ("connection refused", "network is unreachable"),
// one line of UTF-8 without a closing period; end of stream reads "EOF".
// The reply code a local client gets is chosen from these words, so they
// never come from the system's translations.
Error FromErrorCode(std::error_code ec);

// A stream that ended inside something it had begun (a chunk, an IV, a
// reply): "unexpected EOF", with a code of its own, so it is never taken for
// a clean end.
Error UnexpectedEof();

// A time limit passed: "i/o timeout", with the timed-out code.
Error TimeoutError();

// The peer ended its stream where it was allowed to: "EOF".
bool IsCleanEnd(const Error& e);

}  // namespace hollowgate::net
