#include "net/tcp_stream.hpp"

#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#if !defined(_WIN32)
#include <poll.h>
#endif

#include <algorithm>
#include <array>
#include <limits>
#include <optional>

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

}  // namespace

TcpStream::TcpStream(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {
#if !defined(_WIN32)
    // Reads and writes are tried at once only when this took.
    std::error_code ec;
    socket_.non_blocking(true, ec);
#endif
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
                auto [wait] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_write, kUseTuple);
                if (wait) co_return Fail(FromErrorCode(wait));
                continue;
            }
            if (ec) co_return Fail(FromErrorCode(ec));
            sent += n;
        }
        if (BudgetSpent(asio::buffer_size(buffers))) co_await YieldToOthers();
        co_return Result<void>{};
    }
#endif
    auto [ec, n] = co_await asio::async_write(socket_, buffers, WholeWrites, kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return Result<void>{};
}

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
