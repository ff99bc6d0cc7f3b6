// A plain TCP connection as a Stream.
#pragma once

#include <asio/ip/tcp.hpp>

#include <memory>

#include "net/stream.hpp"

namespace hollowgate::net {

class TcpStream final : public Stream {
public:
    explicit TcpStream(asio::ip::tcp::socket socket);
    ~TcpStream() override;
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    asio::awaitable<Result<std::size_t>> ReadSome(std::span<std::byte> buf) override;
    asio::awaitable<Result<void>> Write(std::span<const std::byte> data) override;
    asio::awaitable<Result<void>> WaitReadable() override;
    asio::awaitable<Result<std::size_t>> ReadSomeInto(Slots slots) override;
    asio::awaitable<Result<void>> WriteAll(Pieces pieces) override;
    void LimitStalledWrites(std::chrono::steady_clock::duration limit) override { stallLimit_ = limit; }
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
#if !defined(_WIN32)
    // Until the socket has room; `moved`: the write moved bytes since it
    // last waited, or has just begun.
    asio::awaitable<Result<void>> WaitWritable(bool moved);
#endif

    // Watches the writes that wait while a stall limit is set (tcp_stream.cpp).
    class WriteWatch;
    WriteWatch* Watch();

    asio::ip::tcp::socket socket_;
    std::chrono::steady_clock::duration stallLimit_{};
    // Made by the first write that waits with a limit set: a stream whose
    // writes never wait holds none.
    std::shared_ptr<WriteWatch> watch_;
};

}  // namespace hollowgate::net
