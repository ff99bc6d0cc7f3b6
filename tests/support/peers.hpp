// Test fixtures that work on every platform: a small echo server, coroutines run to completion, byte helpers.  Everything here
// dials loopback only.
#pragma once

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include <atomic>
#include <cstdint>
#include <future>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace hollowgate::test {

// Echoes every byte back on 127.0.0.1, on a thread of its own.
class EchoServer {
public:
    EchoServer();
    ~EchoServer();
    std::uint16_t Port() const { return port_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::thread thread_;
};

// Runs one coroutine on a fresh io_context and returns its value.
template <typename T>
T RunCo(asio::io_context& io, asio::awaitable<T> aw) {
    auto fut = asio::co_spawn(io, std::move(aw), asio::use_future);
    io.restart();
    io.run();
    return fut.get();
}

template <typename F>
auto RunCo(F&& make) {
    asio::io_context io;
    return RunCo(io, make(io));
}

std::vector<std::byte> Bytes(std::string_view s);
std::vector<std::byte> FromHex(std::string_view hex);
std::string ToHex(std::span<const std::byte> b);
std::vector<std::byte> RandomBytes(std::size_t n, std::uint32_t seed);

}  // namespace hollowgate::test
