/*
 * Provides a loopback echo server and conversions between text, hex and raw bytes. One coroutine
 * accepts connections and starts a detached echo coroutine for each; they all run on the server's
 * single thread. The kernel picks the port, which the constructor reads back before that thread
 * starts.
 */
#include "support/peers.hpp"

#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <random>
#include <string_view>

#include "net/io.hpp"

namespace hollowgate::test {

using asio::ip::tcp;

namespace {
asio::awaitable<void> Echo(tcp::socket s) {
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        if (ec) break;
        // async_write finishes only when all n bytes are out or an error occurs, so the next read
        // can reuse buf.
        auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), net::kUseTuple);
        if (wec) break;
    }
    // Sends the end of the stream after the last echoed byte. The peer may already be gone, so an
    // error here does not matter.
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

asio::awaitable<void> AcceptLoop(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(net::kUseTuple);
        if (ec) co_return;
        asio::co_spawn(a.get_executor(), Echo(std::move(s)), asio::detached);
    }
}
}  // namespace

EchoServer::EchoServer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), port_(acceptor_.local_endpoint().port()) {
    // Queued before the thread starts: run() returns at once when the context has no work.
    asio::co_spawn(io_, AcceptLoop(acceptor_), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

EchoServer::~EchoServer() {
    // stop() makes run() return even with connections open, and the join keeps the thread from
    // outliving the members it uses.
    io_.stop();
    thread_.join();
}

std::vector<std::byte> Bytes(std::string_view s) {
    std::vector<std::byte> out(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) out[i] = static_cast<std::byte>(s[i]);
    return out;
}

std::vector<std::byte> FromHex(std::string_view hex) {
    std::vector<std::byte> out(hex.size() / 2);
    // "0aff" gives 10 and 255. An odd last digit is dropped, because the size is halved rounding
    // down.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = static_cast<std::byte>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
    return out;
}

std::string ToHex(std::span<const std::byte> b) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    for (auto x : b) {
        out += kDigits[std::to_integer<int>(x) >> 4];
        out += kDigits[std::to_integer<int>(x) & 15];
    }
    return out;
}

std::vector<std::byte> RandomBytes(std::size_t n, std::uint32_t seed) {
    // The same seed gives the same bytes on every run, so a test can regenerate what it sent.
    std::mt19937 gen(seed);
    std::vector<std::byte> out(n);
    for (auto& b : out) b = static_cast<std::byte>(gen());
    return out;
}

}  // namespace hollowgate::test
