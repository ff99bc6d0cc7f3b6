// A two-way byte stream: a TCP connection, or a tunnel layered on one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <span>

#include "net/error.hpp"

namespace hollowgate {

class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte; end of stream is an error whose text is "EOF".
    virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) = 0;
    // Succeeds only when every byte was sent.
    virtual asio::awaitable<Result<void>> Write(std::span<const std::byte> data) = 0;
    // Zero-copy reading, for streams that hold what they received in a buffer
    // of their own: the next bytes, valid until the next read.
    virtual bool HasReadView() const { return false; }
    virtual asio::awaitable<Result<std::span<const std::byte>>> ReadView();
    // Zero-copy writing, for streams that build what they send in a buffer of
    // their own: fill the room it offers, then send the first n bytes of it.
    // Empty when the stream has none.
    virtual std::span<std::byte> WriteSpace() { return {}; }
    virtual asio::awaitable<Result<void>> CommitWrite(std::size_t n);
    // Half-close of the sending side; false when the stream has none.
    virtual bool CanCloseWrite() const { return false; }
    virtual Result<void> CloseWrite() { return Fail("half-close not supported"); }
    // Safe to call twice; pending operations then fail.  Must run on the
    // stream's executor.
    virtual void Close() = 0;
    virtual Result<asio::ip::tcp::endpoint> LocalEndpoint() const = 0;
    virtual Result<asio::ip::tcp::endpoint> RemoteEndpoint() const = 0;
};

// Fills buf completely from anything with Stream's ReadSome.  End of stream
// before the first byte is "EOF", after it "unexpected EOF".
template <typename Source>
asio::awaitable<Result<void>> ReadFull(Source& s, std::span<std::byte> buf) {
    std::size_t got = 0;
    while (got < buf.size()) {
        auto n = co_await s.ReadSome(buf.subspan(got));
        if (!n) {
            if (got > 0 && IsCleanEnd(n.error())) co_return Fail(UnexpectedEof());
            co_return Fail(n.error());
        }
        got += *n;
    }
    co_return Result<void>{};
}

}  // namespace hollowgate
