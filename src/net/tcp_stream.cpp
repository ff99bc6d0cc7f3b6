#include "net/tcp_stream.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#if !defined(_WIN32)
#include <poll.h>
#endif
#if defined(__linux__)
#include <linux/sockios.h>
#include <sys/ioctl.h>
#endif

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <system_error>
#include <utility>

#include "net/gulp_buffer.hpp"
#include "net/io.hpp"

namespace hollowgate::net {

namespace {

// asio::transfer_all hands the socket at most 64 KiB per call; a relay's
// gulp of 256 KiB should leave in one call when the socket has the room.
std::size_t WholeWrites(const std::error_code& ec, std::size_t /*sent*/) { return ec ? 0 : std::numeric_limits<std::size_t>::max(); }

#if !defined(_WIN32)
// Reads and writes this thread finished in a row without waiting, and the
// bytes they moved.  Past about one gulp (or many small calls) the caller
// queues behind the thread's other work: the timers and handshakes behind
// it then wait for one gulp of each busy relay, not for a long run of them.
constexpr std::size_t kAtOnceBytes = kGulpSize;
constexpr int kAtOnceCalls = 32;
thread_local std::size_t atOnceBytes = 0;
thread_local int atOnceCalls = 0;

// Counts a call that finished without waiting; true when the caller should
// now queue behind the rest (YieldToOthers).
bool BudgetSpent(std::size_t moved) {
    atOnceBytes += moved;
    if (++atOnceCalls < kAtOnceCalls && atOnceBytes < kAtOnceBytes) return false;
    atOnceBytes = 0;
    atOnceCalls = 0;
    return true;
}

// A call had to wait: the thread's other work ran meanwhile.
void BudgetRenewed() {
    atOnceBytes = 0;
    atOnceCalls = 0;
}

asio::awaitable<void> YieldToOthers() { co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable); }

bool WouldBlock(const std::error_code& ec) {
    return ec == asio::error::would_block || ec == asio::error::try_again || ec == asio::error::interrupted;
}

// As many pieces as one sendmsg takes.
constexpr std::size_t kPiecesPerCall = 64;

// A write's buffers as pieces, for counting off what the socket took.
Pieces AsPieces(const asio::const_buffer& one) { return {&one, 1}; }
Pieces AsPieces(Pieces pieces) { return pieces; }
#endif

// Whether a read now would finish at once (bytes, the end or a failure are
// there), by a poll that does not wait and, unlike a peek, leaves a pending
// reset for the read to report.  A blocking socket (Windows) tells only of
// bytes: nullopt when it holds none.
std::optional<bool> ReadReady(asio::ip::tcp::socket& socket) {
#if !defined(_WIN32)
    if (socket.non_blocking()) {
        pollfd p{.fd = socket.native_handle(), .events = POLLIN, .revents = 0};
        return ::poll(&p, 1, 0) != 0;
    }
#endif
    std::error_code ec;
    if (socket.available(ec) > 0 && !ec) return true;
    return std::nullopt;
}

// Bytes sent and not yet taken by the peer; nullopt where the system does
// not tell.
std::optional<std::size_t> UnsentBytes(asio::ip::tcp::socket& socket) {
#if defined(__linux__)
    int queued = 0;
    if (::ioctl(socket.native_handle(), SIOCOUTQ, &queued) == 0 && queued >= 0) return static_cast<std::size_t>(queued);
#else
    (void)socket;
#endif
    return std::nullopt;
}

}  // namespace

// A write that waits while the peer takes nothing fails at the stall limit.
// One timer per stream looks, and only while a write waits: set when a wait
// begins with the timer idle, then once per quarter of the limit however
// many waits there are, and left to lapse once no write waits.  A write
// that does not wait costs nothing; one that does, a flag.
//
// Progress is what the peer took, not what a write handed the socket: the
// reactor wakes a waiting writer only once a third of the send buffer (up
// to megabytes) is free again, which a peer that takes a few bytes now and
// then may not free within the limit.  So each look asks the socket how
// much it still holds (SIOCOUTQ, Linux); where it cannot tell, a write that
// moved bytes is the only progress.  A stall is noticed up to a quarter of
// the limit late, never early.
class TcpStream::WriteWatch : public std::enable_shared_from_this<WriteWatch> {
public:
    using Clock = std::chrono::steady_clock;

    explicit WriteWatch(TcpStream& stream) : stream_(&stream), timer_(stream.socket_.get_executor()) {}

    // A write waits from now, with `limit`; `moved`: it moved bytes since it
    // last waited, or has just begun.  Returns the slot its wait binds to,
    // through which the limit ends it.
    asio::cancellation_slot BeginWait(bool moved, Clock::duration limit) {
        waiting_ = true;
        limit_ = limit;
        moved_ = moved_ || moved;
        if (!looking_) StartLooking();
        return signal_.slot();
    }
    // The wait is over (the socket's own handler is dropped, as the socket
    // may go before the watch); true when the limit ended it.
    bool EndWait() {
        waiting_ = false;
        signal_.slot().clear();
        return expired_;
    }
    // The peer took bytes (a write in flight that moved some).
    void Moved() { moved_ = true; }
    // Once the limit has passed, every later wait fails too.
    bool Expired() const { return expired_; }
    // The stream goes; a look still due finds nothing to look at.
    void Forget() noexcept {
        stream_ = nullptr;
        try {
            timer_.cancel();
        } catch (const std::system_error&) {}
    }

private:
    void StartLooking() {
        looking_ = true;
        moved_ = false;
        lastProgress_ = Clock::now();
        unsent_ = UnsentBytes(stream_->socket_);
        LookAt(lastProgress_ + limit_ / 4);
    }

    void LookAt(Clock::time_point at) {
        timer_.expires_at(at);
        timer_.async_wait([self = shared_from_this()](std::error_code ec) {
            if (ec || self->stream_ == nullptr) {
                self->looking_ = false;
                return;
            }
            self->Look();
        });
    }

    void Look() {
        if (!waiting_) {
            looking_ = false;
            return;
        }
        const auto now = Clock::now();
        bool progressed = std::exchange(moved_, false);
        if (auto unsent = UnsentBytes(stream_->socket_)) {
            progressed = progressed || unsent != unsent_;
            unsent_ = unsent;
        }
        if (progressed) lastProgress_ = now;
        if (now - lastProgress_ >= limit_) {
            expired_ = true;
            looking_ = false;
            signal_.emit(asio::cancellation_type::terminal);
            return;
        }
        LookAt(std::min(now + limit_ / 4, lastProgress_ + limit_));
    }

    TcpStream* stream_;
    asio::steady_timer timer_;
    asio::cancellation_signal signal_;
    Clock::duration limit_{};
    Clock::time_point lastProgress_;
    std::optional<std::size_t> unsent_;
    bool waiting_ = false;
    bool moved_ = false;
    bool looking_ = false;
    bool expired_ = false;
};

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
#if !defined(_WIN32)
    // Reads and writes are tried at once only when this took.
    std::error_code ec;
    socket_.non_blocking(true, ec);
#endif
}

TcpStream::~TcpStream() {
    if (watch_) watch_->Forget();
}

TcpStream::WriteWatch* TcpStream::Watch() {
    if (stallLimit_ <= std::chrono::steady_clock::duration::zero()) return nullptr;
    if (!watch_) watch_ = std::make_shared<WriteWatch>(*this);
    return watch_.get();
}

// Asks the socket instead of guessing from the last read: a guess that more
// was waiting, when nothing was, had the caller hold a gulp buffer through
// an idle wait (a reply read in exact sizes fills its room every time).  Nor
// is a wake enough: the reactor may still deliver a readiness it saw before
// those bytes were read at once, so a socket that can be peeked at is asked
// again after every wake.
asio::awaitable<Result<void>> TcpStream::WaitReadable() {
    for (;;) {
        const auto ready = ReadReady(socket_);
        if (ready.value_or(false)) co_return Result<void>{};
        auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kUseTuple);
        if (ec) co_return Fail(FromErrorCode(ec));
        if (!ready.has_value()) co_return Result<void>{};
    }
}

// ReadSome and Write hand their one buffer on as it is, so that every read
// and write runs as one coroutine.
asio::awaitable<Result<std::size_t>> TcpStream::ReadSome(std::span<std::byte> buf) {
    return ReadBuffers(asio::buffer(buf.data(), buf.size()));
}
asio::awaitable<Result<std::size_t>> TcpStream::ReadSomeInto(Slots slots) { return ReadBuffers(slots); }
asio::awaitable<Result<void>> TcpStream::Write(std::span<const std::byte> data) {
    return WriteBuffers(asio::buffer(data.data(), data.size()));
}
asio::awaitable<Result<void>> TcpStream::WriteAll(Pieces pieces) { return WriteBuffers(pieces); }

// One system call for all the buffers (readv; WSARecv on Windows).  On POSIX
// the read is tried at once: when bytes are there, as they mostly are in a
// busy relay, it costs no trip through the scheduler.
template <typename Buffers>
asio::awaitable<Result<std::size_t>> TcpStream::ReadBuffers(Buffers buffers) {
#if !defined(_WIN32)
    if (socket_.non_blocking()) {
        std::error_code ec;
        const std::size_t n = socket_.read_some(buffers, ec);
        if (!WouldBlock(ec)) {
            if (ec) co_return Fail(FromErrorCode(ec));
            if (BudgetSpent(n)) co_await YieldToOthers();
            co_return n;
        }
        BudgetRenewed();
    }
#endif
    auto [ec, n] = co_await socket_.async_read_some(buffers, kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return n;
}

// One system call for all the buffers while the socket takes them (sendmsg;
// WSASend on Windows).  On POSIX each call is tried at once, and the
// coroutine waits only while the socket has no room.
template <typename Buffers>
asio::awaitable<Result<void>> TcpStream::WriteBuffers(Buffers buffers) {
#if !defined(_WIN32)
    if (socket_.non_blocking()) {
        // What is still to go: the pieces from the first one not all sent,
        // and how much of that one is.
        Pieces rest = AsPieces(buffers);
        std::size_t sent = 0;
        std::array<asio::const_buffer, kPiecesPerCall> call;
        // A write begins where the last one ended: the peer took that.
        bool moved = true;
        for (;;) {
            while (!rest.empty() && sent >= rest[0].size()) {
                sent -= rest[0].size();
                rest = rest.subspan(1);
            }
            if (rest.empty()) break;
            const std::size_t count = std::min(rest.size(), call.size());
            std::copy_n(rest.begin(), count, call.begin());
            call[0] += sent;
            std::error_code ec;
            const std::size_t n = socket_.write_some(std::span(call.data(), count), ec);
            if (WouldBlock(ec)) {
                BudgetRenewed();
                if (auto room = co_await WaitWritable(moved); !room) co_return Fail(room.error());
                moved = false;
                continue;
            }
            if (ec) co_return Fail(FromErrorCode(ec));
            sent += n;
            moved = true;
        }
        if (BudgetSpent(asio::buffer_size(buffers))) co_await YieldToOthers();
        co_return Result<void>{};
    }
#endif
    // One send in flight tells nothing of its progress until it completes
    // (IOCP), so here the stall limit counts from the start of the write or
    // its last partial send: a write of a gulp that a peer takes only in
    // pieces, slower than the limit altogether, fails here where it would
    // go on over a non-blocking socket.
    WriteWatch* watch = Watch();
    if (watch == nullptr) {
        auto [ec, n] = co_await asio::async_write(socket_, buffers, WholeWrites, kUseTuple);
        if (ec) co_return Fail(FromErrorCode(ec));
        co_return Result<void>{};
    }
    if (watch->Expired()) co_return Fail(TimeoutError());
    auto slot = watch->BeginWait(true, stallLimit_);
    auto progress = [watch](const std::error_code& ec, std::size_t sent) {
        if (sent > 0) watch->Moved();
        return WholeWrites(ec, sent);
    };
    auto [ec, n] = co_await asio::async_write(socket_, buffers, progress, asio::bind_cancellation_slot(slot, kUseTuple));
    if (watch->EndWait()) co_return Fail(TimeoutError());
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return Result<void>{};
}

#if !defined(_WIN32)
// Without a stall limit the wait is the coroutine's own, cancelled with it.
asio::awaitable<Result<void>> TcpStream::WaitWritable(bool moved) {
    WriteWatch* watch = Watch();
    if (watch == nullptr) {
        auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kUseTuple);
        if (ec) co_return Fail(FromErrorCode(ec));
        co_return Result<void>{};
    }
    if (watch->Expired()) co_return Fail(TimeoutError());
    auto slot = watch->BeginWait(moved, stallLimit_);
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, asio::bind_cancellation_slot(slot, kUseTuple));
    if (watch->EndWait()) co_return Fail(TimeoutError());
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return Result<void>{};
}
#endif

Result<void> TcpStream::CloseWrite() {
    std::error_code ec;
    socket_.shutdown(asio::ip::tcp::socket::shutdown_send, ec);
    if (ec) return Fail(FromErrorCode(ec));
    return {};
}

void TcpStream::Close() {
    std::error_code ec;
    socket_.close(ec);
}

void TcpStream::Abort() {
    // Lingering for no time makes the close send a reset instead of FIN, on
    // Windows as on POSIX.
    std::error_code ec;
    socket_.set_option(asio::socket_base::linger(true, 0), ec);
    socket_.close(ec);
}

Result<asio::ip::tcp::endpoint> TcpStream::LocalEndpoint() const {
    std::error_code ec;
    auto ep = socket_.local_endpoint(ec);
    if (ec) return Fail(FromErrorCode(ec));
    return ep;
}

Result<asio::ip::tcp::endpoint> TcpStream::RemoteEndpoint() const {
    std::error_code ec;
    auto ep = socket_.remote_endpoint(ec);
    if (ec) return Fail(FromErrorCode(ec));
    return ep;
}

}  // namespace hollowgate::net
