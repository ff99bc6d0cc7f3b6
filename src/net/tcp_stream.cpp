#include "net/tcp_stream.hpp"

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <limits>

#include "net/io.hpp"

namespace hollowgate {

namespace {

// asio::transfer_all hands the socket at most 64 KiB per call; a relay's
// gulp of 256 KiB should leave in one call when the socket has the room.
std::size_t WholeWrites(const std::error_code& ec, std::size_t /*sent*/) { return ec ? 0 : std::numeric_limits<std::size_t>::max(); }

}  // namespace

asio::awaitable<Result<void>> Stream::WaitReadable() { co_return Result<void>{}; }

asio::awaitable<Result<std::size_t>> Stream::ReadSomeInto(Slots slots) {
    for (const auto& slot : slots) {
        if (slot.size() > 0) co_return co_await ReadSome({static_cast<std::byte*>(slot.data()), slot.size()});
    }
    co_return 0;
}

asio::awaitable<Result<void>> Stream::WriteAll(Pieces pieces) {
    for (const auto& piece : pieces) {
        if (piece.size() == 0) continue;
        if (auto r = co_await Write({static_cast<const std::byte*>(piece.data()), piece.size()}); !r) co_return r;
    }
    co_return Result<void>{};
}

asio::awaitable<Result<void>> TcpStream::WaitReadable() {
    if (lastReadFilled_) co_return Result<void>{};
    auto [ec] = co_await socket_.async_wait(asio::ip::tcp::socket::wait_read, kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return Result<void>{};
}

// One system call for all the slots (readv; WSARecv on Windows).
asio::awaitable<Result<std::size_t>> TcpStream::ReadSomeInto(Slots slots) {
    auto [ec, n] = co_await socket_.async_read_some(slots, kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    lastReadFilled_ = n == asio::buffer_size(slots);
    co_return n;
}

// One system call for all the pieces while the socket takes them (writev;
// WSASend on Windows).
asio::awaitable<Result<void>> TcpStream::WriteAll(Pieces pieces) {
    auto [ec, n] = co_await asio::async_write(socket_, pieces, WholeWrites, kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return Result<void>{};
}

asio::awaitable<Result<std::size_t>> TcpStream::ReadSome(std::span<std::byte> buf) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    lastReadFilled_ = n == buf.size();
    co_return n;
}

asio::awaitable<Result<void>> TcpStream::Write(std::span<const std::byte> data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), WholeWrites, kUseTuple);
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

}  // namespace hollowgate
