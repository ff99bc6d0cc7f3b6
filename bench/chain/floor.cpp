/*
 * Runs two minimal SOCKS5 relays, one on blocking sockets and threads, the other as coroutines on
 * one io_context thread. In both, an accept loop hands each client to a serving function, which
 * reads a 3-byte greeting and a 10-byte request, connects to the IPv4 address given there, answers
 * with success and then copies both ways at once. A failed handshake or connect ends that relay
 * without a message; a failure to listen is printed and returned as 1. The two handshakes are
 * written separately, so a change to one has to be repeated in the other for the figures to stay
 * comparable.
 */
#include "floor.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstring>
#include <memory>
#include <thread>

#include "asio_setup/as_tuple.hpp"
#include "bench/asio_copy.hpp"

namespace chainbench {

namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using asio_setup::kUseTuple;
constexpr std::size_t kCall = bench::kCopyCall;

// Greeting 05 01 00, a CONNECT to an IPv4 address, then bytes both ways.
asio::awaitable<void> Serve(tcp::socket client) {
    std::array<std::uint8_t, 3> greeting{};
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(greeting), kUseTuple); ec) co_return;
    const std::array<std::uint8_t, 2> noAuth{5, 0};
    if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(noAuth), kUseTuple); ec) co_return;
    std::array<std::uint8_t, 10> request{};
    if (auto [ec, n] = co_await asio::async_read(client, asio::buffer(request), kUseTuple); ec) co_return;
    // Judges both messages at once: version 5 in the greeting, then command 1 (CONNECT) and
    // address type 1 (IPv4) in the request. With any other address type the fixed 10-byte read
    // would not line up with the request's fields.
    if (greeting[0] != 5 || request[1] != 1 || request[3] != 1) co_return;
    asio::ip::address_v4::bytes_type ip{request[4], request[5], request[6], request[7]};
    // The port arrives high byte first: bytes 31 and 144 give 31 * 256 + 144 = 8080.
    tcp::endpoint to(asio::ip::address_v4(ip), static_cast<std::uint16_t>(request[8] << 8 | request[9]));
    tcp::socket upstream(client.get_executor());
    if (auto [ec] = co_await upstream.async_connect(to, kUseTuple); ec) co_return;
    std::error_code ignored;
    client.set_option(tcp::no_delay(true), ignored);
    upstream.set_option(tcp::no_delay(true), ignored);
    const std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    if (auto [ec, n] = co_await asio::async_write(client, asio::buffer(reply), kUseTuple); ec) co_return;
    // Both copies borrow sockets that live in this coroutine's frame, so it has to wait for the
    // two of them before it returns.
    co_await (bench::AsioCopy(client, upstream) && bench::AsioCopy(upstream, client));
}

asio::awaitable<void> Accept(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(kUseTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;
        asio::co_spawn(a.get_executor(), Serve(std::move(s)), asio::detached);
    }
}

// Whole reads and writes of a blocking socket; false at the end or an error.
bool ReadAll(int fd, std::uint8_t* p, std::size_t n) {
    // A stream read may return less than asked, so the pointer and the remaining count move on
    // until n bytes are in. With n = 0 it succeeds without touching the socket.
    while (n > 0) {
        ssize_t got = ::read(fd, p, n);
        if (got <= 0) return false;
        p += got;
        n -= static_cast<std::size_t>(got);
    }
    return true;
}

bool WriteAll(int fd, const std::uint8_t* p, std::size_t n) {
    while (n > 0) {
        ssize_t sent = ::write(fd, p, n);
        if (sent <= 0) return false;
        p += sent;
        n -= static_cast<std::size_t>(sent);
    }
    return true;
}

// Copies one direction until the source ends or either side fails. The closing SHUT_WR passes the
// end of stream on while leaving the opposite direction open, so the other copy can still finish.
void BlockingCopy(int from, int to) {
    auto buf = std::make_unique_for_overwrite<std::uint8_t[]>(kCall);
    for (;;) {
        ssize_t n = ::read(from, buf.get(), kCall);
        if (n <= 0 || !WriteAll(to, buf.get(), static_cast<std::size_t>(n))) break;
    }
    ::shutdown(to, SHUT_WR);
}

void BlockingServe(int client) {
    std::array<std::uint8_t, 3> greeting{};
    std::array<std::uint8_t, 10> request{};
    const std::array<std::uint8_t, 2> noAuth{5, 0};
    const std::array<std::uint8_t, 10> reply{5, 0, 0, 1, 127, 0, 0, 1, 0, 0};
    int upstream = -1;
    if (ReadAll(client, greeting.data(), greeting.size()) && WriteAll(client, noAuth.data(), noAuth.size()) &&
        ReadAll(client, request.data(), request.size()) && greeting[0] == 5 && request[1] == 1 && request[3] == 1) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        // Address and port are already in network byte order in the request, so they are copied as
        // they stand, without htonl or htons.
        std::memcpy(&to.sin_addr, &request[4], 4);
        std::memcpy(&to.sin_port, &request[8], 2);
        upstream = ::socket(AF_INET, SOCK_STREAM, 0);
        if (upstream >= 0 && ::connect(upstream, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0) {
            int on = 1;
            ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            ::setsockopt(upstream, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
            if (WriteAll(client, reply.data(), reply.size())) {
                // One direction gets a new thread and the other runs here. The join must come
                // before the closes below: the thread still uses both descriptors, and destroying
                // a joinable std::thread ends the process.
                std::thread up(BlockingCopy, client, upstream);
                BlockingCopy(upstream, client);
                up.join();
            }
        }
    }
    if (upstream >= 0) ::close(upstream);
    ::close(client);
}

}  // namespace

int RunBlockingFloor(std::uint16_t port) {
    int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    int on = 1;
    ::setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    at.sin_port = htons(port);
    // A failed socket() is caught here too: the setsockopt call above merely fails on -1, and the
    // test on listener comes first.
    if (listener < 0 || ::bind(listener, reinterpret_cast<const sockaddr*>(&at), sizeof at) != 0 || ::listen(listener, SOMAXCONN) != 0) {
        std::fprintf(stderr, "floor: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    // Ends when the bench stops it (SIGTERM's default action).
    for (;;) {
        int client = ::accept(listener, nullptr, nullptr);
        // The detached thread now owns the descriptor; BlockingServe closes it on every path.
        if (client >= 0) std::thread(BlockingServe, client).detach();
    }
}

int RunAsioFloor(std::uint16_t port) {
    asio::io_context io(1);
    tcp::acceptor a(io);
    std::error_code ec;
    tcp::endpoint ep(asio::ip::address_v4::loopback(), port);
    a.open(ep.protocol(), ec);
    // Each step runs only if the ones before it succeeded, so ec still holds the first failure
    // when it is printed.
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        std::fprintf(stderr, "floor: cannot listen on 127.0.0.1:%u: %s\n", port, ec.message().c_str());
        return 1;
    }
    asio::co_spawn(io, Accept(a), asio::detached);
    asio::signal_set signals(io, SIGINT, SIGTERM);
    // Stopping the context makes run() return, so a signal ends in a normal exit with 0.
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace chainbench
