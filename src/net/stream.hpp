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
    // Half-close of the sending side; false when the stream has none.
    virtual bool CanCloseWrite() const { return false; }
    virtual Result<void> CloseWrite() { return Fail("half-close not supported"); }
    // Safe to call twice; pending operations then fail.  Must run on the
    // stream's executor.
    virtual void Close() = 0;
    virtual Result<asio::ip::tcp::endpoint> LocalEndpoint() const = 0;
    virtual Result<asio::ip::tcp::endpoint> RemoteEndpoint() const = 0;
};

// Fills buf completely.  End of stream before the first byte is "EOF",
// after it "unexpected EOF".
asio::awaitable<Result<void>> ReadFull(Stream& s, std::span<std::byte> buf);

}  // namespace hollowgate
