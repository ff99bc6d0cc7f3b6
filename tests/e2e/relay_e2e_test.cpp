// The relay in large calls, against real peers: a client that writes far
// more than one read of the service takes, through ss-server (which refuses
// any chunk of more than 16383 bytes) and microsocks to an echo server, gets
// every byte back in order, for AEAD and stream methods alike.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "manager/socks_server_manager.hpp"
#include "net/io.hpp"
#include "support/peers.hpp"
#include "testkit/peers.hpp"

namespace hollowgate {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

constexpr const char* kUser = "relay";
constexpr const char* kPass = "relay pw";

// Through the service to 127.0.0.1:echoPort: `data` goes up in writes of
// `writeSize` while the echo is read back; the echo, or what went wrong.
asio::awaitable<net::Result<std::vector<std::byte>>> EchoVia(std::uint16_t servicePort, std::uint16_t echoPort,
                                                             const std::vector<std::byte>& data, std::size_t writeSize) {
    tcp::socket s(co_await asio::this_coro::executor);
    const auto loopback = asio::ip::make_address("127.0.0.1");
    if (auto [ec] = co_await s.async_connect({loopback, servicePort}, net::kUseTuple); ec) co_return net::Fail(ec.message());
    auto head = test::FromHex(
        "050100"
        "05010001"
        "7f000001");
    head.push_back(static_cast<std::byte>(echoPort >> 8));
    head.push_back(static_cast<std::byte>(echoPort & 0xFF));
    co_await asio::async_write(s, asio::buffer(head), net::kUseTuple);
    std::array<std::byte, 12> replies{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(replies), net::kUseTuple); ec) co_return net::Fail(ec.message());
    if (test::ToHex(std::span(replies).first(4)) != "05000500") co_return net::Fail("replies " + test::ToHex(replies));

    auto writer = [&]() -> asio::awaitable<std::error_code> {
        for (std::size_t at = 0; at < data.size(); at += writeSize) {
            auto piece = asio::buffer(data.data() + at, std::min(writeSize, data.size() - at));
            if (auto [ec, n] = co_await asio::async_write(s, piece, net::kUseTuple); ec) co_return ec;
        }
        co_return std::error_code{};
    };
    auto reader = [&]() -> asio::awaitable<std::error_code> {
        std::vector<std::byte> got(data.size());
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), net::kUseTuple);
        if (!ec && got != data) co_return std::make_error_code(std::errc::bad_message);
        co_return ec;
    };
    auto [w, r] = co_await (writer() && reader());
    if (w) co_return net::Fail("writing: " + w.message());
    if (r) co_return net::Fail("reading: " + r.message());
    co_return data;
}

TEST(RelayE2e, LargeWritesComeBackWholeForEveryConstruction) {
    testkit::Microsocks socks(kUser, kPass);
    test::EchoServer echo;
    const auto data = test::RandomBytes(6 << 20, 16);
    struct Case {
        const char* method;
        std::size_t writeSize;
    };
    // One write of the whole, writes of about a read's size, and writes
    // that leave a chunk's worth plus one byte.
    const Case cases[] = {
        {"aes-128-gcm", 6 << 20}, {"chacha20-ietf-poly1305", 300000}, {"aes-256-gcm", 16384},
        {"aes-256-cfb", 6 << 20}, {"chacha20-ietf", 300000},          {"salsa20", 16384},
        {"rc4-md5", 1 << 20},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.method) + ", writes of " + std::to_string(c.writeSize));
        if (!testkit::SsServerSpeaks(c.method)) {
            // The stream tests carry it through the Python server instead.
            std::printf("this ss-server has no %s: case skipped\n", c.method);
            continue;
        }
        testkit::SsServer ss(c.method, "relay ss pw");
        manager::SocksServerManager manager(testkit::FreePort());
        ASSERT_TRUE(manager.StartServer("127.0.0.1:" + std::to_string(socks.Port()) + ":" + kUser + ":" + kPass, ss.Url(),
                                        [](std::string_view, std::string_view) {}));
        asio::io_context io;
        auto done = asio::co_spawn(io, EchoVia(manager.Port(), echo.Port(), data, c.writeSize), asio::use_future);
        io.run_for(120s);
        ASSERT_EQ(done.wait_for(0s), std::future_status::ready) << "still relaying after two minutes";
        auto got = done.get();
        EXPECT_TRUE(got) << got.error().Text();
        ASSERT_TRUE(manager.StopServer());
    }
}

}  // namespace
}  // namespace hollowgate
