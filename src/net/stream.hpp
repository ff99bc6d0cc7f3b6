// A two-way byte stream: a TCP connection, or a tunnel layered on one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <cstddef>
#include <span>

#include "net/error.hpp"

namespace hollowgate {

// Pieces of memory for one gathered write, and slots for one scatter read.
using Pieces = std::span<const asio::const_buffer>;
using Slots = std::span<const asio::mutable_buffer>;

class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte; end of stream is an error whose text is "EOF".
    virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) = 0;
    // Succeeds only when every byte was sent.
    virtual asio::awaitable<Result<void>> Write(std::span<const std::byte> data) = 0;
    // Moving data in large calls.  Until a read would not block (or the
    // stream has ended or failed), without holding a buffer; streams that
    // can't tell are always ready.
    virtual asio::awaitable<Result<void>> WaitReadable();
    // Reads at least one byte into the slots, filling them in order.
    virtual asio::awaitable<Result<std::size_t>> ReadSomeInto(Slots slots);
    // Succeeds only when every byte of every piece was sent.
    virtual asio::awaitable<Result<void>> WriteAll(Pieces pieces);
    // For streams that open what they receive in a buffer of their own:
    // everything that can be handed out now, at least one byte, waiting for
    // more when there is nothing; valid until the next read.
    virtual bool HasGulps() const { return false; }
    virtual asio::awaitable<Result<Pieces>> ReadGulp();
    // For streams that seal what they send in a buffer of their own: slots
    // to fill, then send the first n bytes of them (n = 0 sends nothing and
    // gives the slots up).  Empty when the stream has none.
    virtual Slots WriteSlots() { return {}; }
    virtual asio::awaitable<Result<void>> CommitSlots(std::size_t n);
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
