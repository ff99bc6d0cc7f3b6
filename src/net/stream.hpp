// A two-way byte stream: a TCP connection, or a tunnel layered on one.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/buffer.hpp>
#include <asio/ip/tcp.hpp>

#include <chrono>
#include <cstddef>
#include <span>

#include "net/error.hpp"

namespace hollowgate::net {

// Pieces of memory for one gathered write, and slots for one scatter read.
using Pieces = std::span<const asio::const_buffer>;
using Slots = std::span<const asio::mutable_buffer>;

// What every stream does.  Reading and writing may each be in progress at
// once (one task reads while another writes), but not two reads or two
// writes.
class Stream {
public:
    virtual ~Stream() = default;

    // Reads at least one byte into `buf` and returns how many.  The end of
    // the stream is an error whose text is "EOF".
    virtual asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) = 0;
    // Sends all of `data`; succeeds only when every byte was sent.
    virtual asio::awaitable<Result<void>> Write(std::span<const std::byte> data) = 0;

    // Returns once a read would not block, or the stream has ended or
    // failed, without holding a buffer meanwhile, so that a caller may take
    // one only when bytes are there.  Returns at once when bytes are
    // waiting already, and for streams that cannot tell.
    virtual asio::awaitable<Result<void>> WaitReadable();
    // Reads at least one byte into the slots, filling them in order, and
    // returns how many.  Streams over a socket do it in one system call.
    virtual asio::awaitable<Result<std::size_t>> ReadSomeInto(Slots slots);
    // Sends every byte of every piece, in order.
    virtual asio::awaitable<Result<void>> WriteAll(Pieces pieces);

    // From now on a write fails with "i/o timeout" once it has waited for
    // `limit` without the peer taking a byte; a peer that takes some now and
    // then is never cut, however long one write takes.  Zero: no limit.
    // A stream over another passes it on; one that cannot tell ignores it.
    virtual void LimitStalledWrites(std::chrono::steady_clock::duration /*limit*/) {}

    // Ends the sending side while the receiving side stays open.  Fails,
    // changing nothing, when the stream has no half-close.
    virtual Result<void> CloseWrite() { return Fail("half-close not supported"); }
    // Ends the stream; pending and later operations fail.  Safe to call twice;
    // must run on the stream's executor.
    virtual void Close() = 0;
    // As Close, but the peer learns that the stream broke off rather than
    // ended (a TCP reset), so that a cut transfer is never taken as whole.
    virtual void Abort() { Close(); }
    virtual Result<asio::ip::tcp::endpoint> LocalEndpoint() const = 0;
    virtual Result<asio::ip::tcp::endpoint> RemoteEndpoint() const = 0;
};

// Offered by streams that open what they receive in a buffer of their own
// (found with dynamic_cast): their bytes can be handed out where they lie.
class GulpSource {
public:
    // Returns everything that can be handed out now, at least one byte,
    // waiting for more when there is nothing.  The pieces stay valid until
    // the next read of the stream.
    virtual asio::awaitable<Result<Pieces>> ReadGulp() = 0;

protected:
    ~GulpSource() = default;
};

// Offered by streams that seal what they send in a buffer of their own
// (found with dynamic_cast): a caller lays bytes straight into that buffer.
class SlotSink {
public:
    // Returns room to fill, in order; never empty.  Valid until CommitSlots.
    virtual Slots WriteSlots() = 0;
    // Sends the first n bytes laid into the slots.  The caller must call it
    // once after every WriteSlots; n = 0 sends nothing and gives the room up.
    virtual asio::awaitable<Result<void>> CommitSlots(std::size_t n) = 0;

protected:
    ~SlotSink() = default;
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

}  // namespace hollowgate::net
