// The tunnel and the whole dial chain against real peers on loopback:
// ss-server, microsocks with a user and password, an echo server.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include "manager/dial.hpp"
#include "net/io.hpp"
#include "rewriter/rewriter.hpp"
#include "shadowsocks/tunnel.hpp"
#include "support/echo_through.hpp"
#include "support/peers.hpp"
#include "testkit/peers.hpp"

namespace hollowgate {
namespace {

using namespace asio::experimental::awaitable_operators;
using test::DialChain;
using test::EchoThrough;
using test::RunCo;

const char* const kAeadMethods[] = {"aes-128-gcm", "aes-256-gcm", "chacha20-ietf-poly1305"};

TEST(TunnelE2e, AeadThroughSsServerCarriesDataIntact) {
    test::EchoServer echo;
    for (const char* method : kAeadMethods) {
        SCOPED_TRACE(method);
        testkit::SsServer ss(method, "p@ss:word");
        // A chunk carries at most 16383 bytes: that size fills one, 16384 spills a single byte
        // into a second, and 3 MiB needs at least 193.
        test::ExpectTunnelEchoes(ss.Url(), echo.Port(), {1, 16383, 16384, 3 << 20});
    }
}

TEST(TunnelE2e, DummySendsTheTargetInTheClear) {
    asio::io_context io;
    asio::ip::tcp::acceptor plain(io, {asio::ip::make_address("127.0.0.1"), 0});
    auto dialer = shadowsocks::TunnelDialer::Make("ss://dummy@127.0.0.1:" + std::to_string(plain.local_endpoint().port()));
    ASSERT_TRUE(dialer) << dialer.error().Text();
    auto received = RunCo(io, [&]() -> asio::awaitable<std::string> {
        // An awaitable is lazy, so accepting starts at the co_await below. Open can still connect
        // first, because the acceptor already listens and the system queues the connection.
        auto accepting = plain.async_accept(asio::use_awaitable);
        auto tunnel = co_await dialer->Open("tcp", "example.com:443");
        // ASSERT macros use a plain return, which a coroutine can't have, so the failure travels
        // out as the result and shows up in the comparison.
        if (!tunnel) co_return "open failed: " + tunnel.error().Text();
        auto peer = co_await std::move(accepting);
        std::string hello = "hi";
        co_await (*tunnel)->Write(std::as_bytes(std::span(hello)));
        // Type, name length, 11 letters of example.com, port and "hi": 17 bytes. async_read waits
        // for all of them, however the sends were split.
        std::vector<std::byte> buf(1 + 1 + 11 + 2 + 2);
        co_await asio::async_read(peer, asio::buffer(buf), asio::use_awaitable);
        co_return test::ToHex(buf);
    }());
    // 03 marks a name, 0b is its length 11, 01bb is port 443 and 6869 is "hi".
    EXPECT_EQ(received,
              "030b6578616d706c652e636f6d01bb"
              "6869");
}

TEST(TunnelE2e, OpeningFailures) {
    struct Case {
        std::string network, target, text;
    };
    auto dialer = shadowsocks::TunnelDialer::Make("ss://aes-128-gcm:x@127.0.0.1:" + std::to_string(testkit::FreePort()));
    ASSERT_TRUE(dialer);
    // Each text differs from a refused connection, so these checks must come before dialing. A
    // name's length goes in one byte, so 256 letters is the first size that doesn't fit; 65536 is
    // likewise one past the last port.
    const Case cases[] = {
        {"udp", "example.com:443", "unsupported network \"udp\""},
        {"tcp", std::string(256, 'a') + ":443", "unrecognized address type"},
        {"tcp", "example.com:65536", "port \"65536\" out of range"},
    };
    for (const auto& c : cases) {
        auto r = RunCo([&](asio::io_context&) { return dialer->Open(c.network, c.target); });
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), c.text);
    }
    // Nobody listens there: the text says refused, which picks reply 5.
    auto r = RunCo([&](asio::io_context&) { return dialer->Open("tcp4", "example.com:443"); });
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("refused"), std::string::npos) << r.error().Text();
}

TEST(DialChainE2e, ThroughSsServerAndMicrosocksToEcho) {
    test::EchoServer echo;
    testkit::Microsocks socks("alice", "s3cret");
    const std::string proxy = "127.0.0.1:" + std::to_string(socks.Port()) + ":alice:s3cret";
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    auto data = test::RandomBytes(1 << 20, 7);
    for (const char* method : kAeadMethods) {
        SCOPED_TRACE(method);
        testkit::SsServer ss(method, "pw");
        std::vector<std::string> messages;
        auto r = DialChain(proxy, {ss.Url()}, target, data, &messages);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.echoed == data);
        // With one server in the list, the random pick can only be index 0.
        EXPECT_EQ(messages, (std::vector<std::string>{"info picking random ss server: 0"}));
    }
}

TEST(DialChainE2e, Failures) {
    test::EchoServer echo;
    testkit::Microsocks socks("alice", "s3cret");
    testkit::SsServer ss("aes-256-gcm", "pw");
    const std::string port = std::to_string(socks.Port());
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    struct Case {
        std::string proxy;
        std::vector<std::string> servers;
        std::string error;
        std::vector<std::string> messages;
    };
    // The messages show how far each case got. Two colons instead of three fail the proxy text
    // before a server is picked, and an empty list leaves nothing to pick. The URL without a
    // method fails after the pick, its empty name leaving the text ending in a space. The wrong
    // password is reported in the error alone, with no error message collected.
    const Case cases[] = {
        {"127.0.0.1:" + port + ":alice:wrong",
         {ss.Url()},
         "socks connect tcp 127.0.0.1:" + port + "->" + target + ": username/password authentication failed",
         {"info picking random ss server: 0"}},
        {"127.0.0.1:" + port + ":alice", {ss.Url()}, "cant parse proxy url: invalid proxy", {"error cant parse proxy url: invalid proxy"}},
        {"127.0.0.1:" + port + ":alice:s3cret",
         {"ss://127.0.0.1:1"},
         "can't connect to the shadowsocks: unsupported encryption method: ",
         {"info picking random ss server: 0", "error can't connect to the shadowsocks: unsupported encryption method: "}},
        {"127.0.0.1:" + port + ":alice:s3cret", {}, "no shadowsocks server in the list", {"error no shadowsocks server in the list"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.proxy);
        std::vector<std::string> messages;
        auto r = DialChain(c.proxy, c.servers, target, test::Bytes("x"), &messages);
        EXPECT_EQ(r.error, c.error);
        EXPECT_EQ(messages, c.messages);
    }
}

}  // namespace
}  // namespace hollowgate
