#include "net/io.hpp"
#include "net/tcp_stream.hpp"

#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

namespace hollowgate {

asio::awaitable<Result<std::span<const std::byte>>> Stream::ReadView() { co_return Fail("read view not supported"); }

asio::awaitable<Result<void>> Stream::CommitWrite(std::size_t) { co_return Fail("write space not supported"); }

asio::awaitable<Result<std::size_t>> TcpStream::ReadSome(std::span<std::byte> buf) {
    auto [ec, n] = co_await socket_.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return n;
}

asio::awaitable<Result<void>> TcpStream::Write(std::span<const std::byte> data) {
    auto [ec, n] = co_await asio::async_write(socket_, asio::buffer(data.data(), data.size()), kUseTuple);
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
