#include "net/relay.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <optional>

#include "net/deadline.hpp"
#include "net/gulp_buffer.hpp"

namespace hollowgate::net {

namespace {

using namespace asio::experimental::awaitable_operators;

// Data moves in large calls: all a source holds, up to a gulp buffer, in
// one read, and one write for it.  A buffer is held only while bytes pass:
// a quiet source is waited on without one.  Each direction takes one of
// three loops, chosen once from what its two streams offer.
class Copies {
public:
    Copies(Stream& client, Stream& upstream, const asio::any_io_executor& ex, Deadline::Clock::duration idleAfterEnd)
        : client_(client), upstream_(upstream), quiet_(ex), idleAfterEnd_(idleAfterEnd) {}

    asio::awaitable<Result<void>> Run() {
        co_await (CopyOneWay(client_, upstream_) && CopyOneWay(upstream_, client_));
        if (failure_) co_return Fail(*failure_);
        co_return Result<void>{};
    }

private:
    asio::awaitable<void> CopyOneWay(Stream& from, Stream& to) {
        if (auto* gulps = dynamic_cast<GulpSource*>(&from)) return CopyGulps(*gulps, to);
        if (auto* slots = dynamic_cast<SlotSink*>(&to)) return CopyIntoSlots(from, *slots, to);
        return CopyThroughBuffer(from, to);
    }

    // The source opens in a buffer of its own: its pieces go out where they lie.
    asio::awaitable<void> CopyGulps(GulpSource& from, Stream& to) {
        for (;;) {
            auto pieces = co_await from.ReadGulp();
            if (!pieces) co_return End(pieces.error(), to);
            Moved();
            if (auto sent = co_await to.WriteAll(*pieces); !sent) co_return Abort(sent.error());
        }
    }

    // The destination seals in a buffer of its own: the source is read
    // straight into it.
    asio::awaitable<void> CopyIntoSlots(Stream& from, SlotSink& slots, Stream& to) {
        for (;;) {
            if (auto w = co_await from.WaitReadable(); !w) co_return End(w.error(), to);
            auto n = co_await from.ReadSomeInto(slots.WriteSlots());
            if (!n) {
                (void)co_await slots.CommitSlots(0);
                co_return End(n.error(), to);
            }
            Moved();
            if (auto sent = co_await slots.CommitSlots(*n); !sent) co_return Abort(sent.error());
        }
    }

    // Neither: through a buffer lent for the read and the write.
    asio::awaitable<void> CopyThroughBuffer(Stream& from, Stream& to) {
        for (;;) {
            if (auto w = co_await from.WaitReadable(); !w) co_return End(w.error(), to);
            GulpBuffer buffer = GulpBuffer::Take();
            const std::array<asio::mutable_buffer, 1> slot{asio::mutable_buffer(buffer.Data(), kGulpSize)};
            auto n = co_await from.ReadSomeInto(slot);
            if (!n) co_return End(n.error(), to);
            Moved();
            if (auto sent = co_await to.Write({buffer.Data(), *n}); !sent) co_return Abort(sent.error());
        }
    }

    // A byte has come in: the quiet period, if one runs, starts again.
    void Moved() { quiet_.Restart(); }

    // The end of a source.  The other direction may still have things to
    // say, within the idle limit; a failed half-close shows up there if it
    // matters.
    void End(const Error& e, Stream& to) {
        if (!IsCleanEnd(e)) return Abort(e);
        (void)to.CloseWrite();
        quiet_.Start(idleAfterEnd_, [this] { Abort(TimeoutError()); });
    }

    // Both peers are told with a reset: an orderly end here would pass a
    // cut transfer off as a whole one.
    void Abort(const Error& e) {
        if (failure_) return;
        failure_ = e;
        upstream_.Abort();
        client_.Abort();
    }

    Stream& client_;
    Stream& upstream_;
    std::optional<Error> failure_;
    // Started only once a copy has ended, so that a relay whose copies both
    // run costs nothing for it.
    Deadline quiet_;
    Deadline::Clock::duration idleAfterEnd_;
};

}  // namespace

asio::awaitable<Result<void>> Relay(Stream& client, Stream& upstream, RelayLimits limits) {
    client.LimitStalledWrites(limits.stalledWrite);
    upstream.LimitStalledWrites(limits.stalledWrite);
    Copies copies(client, upstream, co_await asio::this_coro::executor, limits.idleAfterEnd);
    co_return co_await copies.Run();
}

}  // namespace hollowgate::net
