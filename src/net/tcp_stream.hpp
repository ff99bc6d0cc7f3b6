// A plain TCP connection as a Stream.
#pragma once

#include <asio/ip/tcp.hpp>

#include "net/stream.hpp"

namespace hollowgate::net {

class TcpStream final : public Stream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket);

    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
    asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override;
    asio::awaitable<Result<void>> WaitReadable() override;
    asio::awaitable<Result<std::size_t>> ReadSomeInto(Slots slots) override;
    asio::awaitable<Result<void>> WriteAll(Pieces pieces) override;
    Result<void> CloseWrite() override;
    void Close() override;
    void Abort() override;
    Result<asio::ip::tcp::endpoint> LocalEndpoint() const override;
    Result<asio::ip::tcp::endpoint> RemoteEndpoint() const override;

    asio::ip::tcp::socket& Socket() { return socket_; }

private:
    template <typename Buffers>
    asio::awaitable<Result<std::size_t>> ReadBuffers(Buffers buffers);
    template <typename Buffers>
    asio::awaitable<Result<void>> WriteBuffers(Buffers buffers);

    asio::ip::tcp::socket socket_;
};

}  // namespace hollowgate::net
