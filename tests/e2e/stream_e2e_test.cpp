// Tunnels with the stream methods against servers nobody here wrote:
// ss-server for the methods it speaks, and for the others a small server on
// python3-cryptography (tests/scripts/ss_stream_server.py).  Loopback only.
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include <cstdio>
#include <optional>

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

// ss-server -h lists these; it speaks none of the other three.
const char* const kSsServerMethods[] = {"aes-128-cfb", "aes-192-cfb", "aes-256-cfb",   "aes-128-ctr", "aes-192-ctr", "aes-256-ctr",
                                        "bf-cfb",      "chacha20",    "chacha20-ietf", "rc4-md5",     "salsa20"};
const char* const kPythonOnlyMethods[] = {"cast5-cfb", "des-cfb", "rc4-md5-6"};

const char* const kScript = HOLLOWGATE_TEST_SCRIPTS "/ss_stream_server.py";

// The python3-cryptography server on 127.0.0.1.
class PyStreamServer {
public:
    PyStreamServer(const std::string& method, const std::string& password) : method_(method), port_(testkit::FreePort()) {
        proc_ = std::make_unique<testkit::Child>(
            "ss_stream_server.py", std::vector<std::string>{"/usr/bin/python3", kScript, method, password, std::to_string(port_)});
        if (!testkit::WaitForPort(port_)) throw std::runtime_error("ss_stream_server.py did not start for " + method);
        password_ = password;
    }
    std::string Url() const { return UrlWith(password_); }
    std::string UrlWith(const std::string& password) const {
        return "ss://" + method_ + ":" + testkit::PercentEncode(password) + "@127.0.0.1:" + std::to_string(port_);
    }

private:
    std::string method_, password_;
    std::uint16_t port_;
    std::unique_ptr<testkit::Child> proc_;
};

// ss-server where this machine's speaks the method, else the Python server:
// Debian 13's ss-server, built on mbedTLS 3, has no RC4 and no Blowfish.
class ServerFor {
public:
    ServerFor(const std::string& method, const std::string& password) {
        if (testkit::SsServerSpeaks(method)) {
            ss_.emplace(method, password);
        } else {
            std::printf("this ss-server has no %s; the Python server stands in\n", method.c_str());
            py_.emplace(method, password);
        }
    }
    std::string Url() const { return ss_ ? ss_->Url() : py_->Url(); }

private:
    std::optional<testkit::SsServer> ss_;
    std::optional<PyStreamServer> py_;
};

void ExpectEchoesIntact(const std::string& serverUrl, std::uint16_t echoPort) {
    test::ExpectTunnelEchoes(serverUrl, echoPort, {1, 16383, 16384, 2 << 20});
}

TEST(StreamE2e, ThroughSsServerCarriesDataIntact) {
    test::EchoServer echo;
    for (const char* method : kSsServerMethods) {
        SCOPED_TRACE(method);
        ServerFor ss(method, "p@ss:word");
        ExpectEchoesIntact(ss.Url(), echo.Port());
    }
}

TEST(StreamE2e, ThroughPythonServerCarriesDataIntact) {
    test::EchoServer echo;
    for (const char* method : kPythonOnlyMethods) {
        SCOPED_TRACE(method);
        PyStreamServer ss(method, "pw");
        ExpectEchoesIntact(ss.Url(), echo.Port());
    }
}

// What the server receives when a tunnel opens and the caller writes 100
// bytes: the IV, the target address and the data, nothing else.  The bytes
// are decrypted by python3-cryptography.
TEST(StreamE2e, OpeningSendsIvThenAddressThenData) {
    struct Case {
        std::string method;
        std::size_t ivLength;
    };
    const Case cases[] = {
        {"aes-128-cfb", 16},   {"aes-192-cfb", 16}, {"aes-256-cfb", 16}, {"aes-128-ctr", 16}, {"aes-192-ctr", 16},
        {"aes-256-ctr", 16},   {"bf-cfb", 8},       {"cast5-cfb", 8},    {"des-cfb", 8},      {"chacha20", 8},
        {"chacha20-ietf", 12}, {"rc4-md5", 16},     {"rc4-md5-6", 6},    {"salsa20", 8},
    };
    const auto data = test::RandomBytes(100, 5);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.method);
        asio::io_context io;
        asio::ip::tcp::acceptor plain(io, {asio::ip::make_address("127.0.0.1"), 0});
        auto dialer =
            shadowsocks::TunnelDialer::Make("ss://" + c.method + ":pw@127.0.0.1:" + std::to_string(plain.local_endpoint().port()));
        ASSERT_TRUE(dialer) << dialer.error().Text();
        const std::size_t expected = c.ivLength + 15 + data.size();
        auto received = RunCo(io, [&]() -> asio::awaitable<net::Result<std::vector<std::byte>>> {
            auto accepting = plain.async_accept(asio::use_awaitable);
            auto tunnel = co_await dialer->Open("tcp", "example.com:443");
            if (!tunnel) co_return net::Fail(tunnel.error());
            auto peer = co_await std::move(accepting);
            if (auto w = co_await (*tunnel)->Write(data); !w) co_return net::Fail(w.error());
            (*tunnel)->Close();
            // Everything the client sent, up to its close: nothing more than expected.
            std::vector<std::byte> got(expected + 64);
            auto [ec, n] = co_await asio::async_read(peer, asio::buffer(got), net::kUseTuple);
            got.resize(n);
            co_return got;
        }());
        ASSERT_TRUE(received) << received.error().Text();
        ASSERT_EQ(received->size(), expected);
        if (c.method == "chacha20" || c.method == "salsa20") continue;  // not in python3-cryptography
        auto plainText =
            testkit::ShellOutput(std::string("/usr/bin/python3 ") + kScript + " --decrypt " + c.method + " pw " + test::ToHex(*received));
        EXPECT_EQ(plainText, "030b6578616d706c652e636f6d01bb" + test::ToHex(data) + "\n");
    }
}

TEST(StreamE2e, DialChainThroughServerAndMicrosocksToEcho) {
    test::EchoServer echo;
    testkit::Microsocks socks("alice", "s3cret");
    const std::string proxy = "127.0.0.1:" + std::to_string(socks.Port()) + ":alice:s3cret";
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    auto data = test::RandomBytes(256 * 1024, 11);
    for (const char* method : kSsServerMethods) {
        SCOPED_TRACE(method);
        ServerFor ss(method, "pw");
        auto r = DialChain(proxy, {ss.Url()}, target, data);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.echoed == data);
    }
    for (const char* method : kPythonOnlyMethods) {
        SCOPED_TRACE(method);
        PyStreamServer ss(method, "pw");
        auto r = DialChain(proxy, {ss.Url()}, target, data);
        ASSERT_EQ(r.error, "");
        EXPECT_TRUE(r.echoed == data);
    }
}

// The server decrypts a wrong address and closes (ss_stream_server.py never
// dials anything but loopback, so the garbled target goes nowhere, and it
// waits at most 5 s for the rest of a garbled name): the tunnel opens fine
// and the request fails in the SOCKS5 exchange.
TEST(StreamE2e, WrongPasswordFailsInTheSocksExchange) {
    test::EchoServer echo;
    testkit::Microsocks socks("alice", "s3cret");
    const std::string socksAddress = "127.0.0.1:" + std::to_string(socks.Port());
    const std::string target = "127.0.0.1:" + std::to_string(echo.Port());
    for (const char* method : {"aes-256-cfb", "cast5-cfb", "rc4-md5-6"}) {
        SCOPED_TRACE(method);
        PyStreamServer right(method, "right");
        const std::string wrongUrl = right.UrlWith("wrong");

        auto dialer = shadowsocks::TunnelDialer::Make(wrongUrl);
        ASSERT_TRUE(dialer);
        auto opened = RunCo([&](asio::io_context&) -> asio::awaitable<net::Result<void>> {
            auto tunnel = co_await dialer->Open("tcp", socksAddress);
            if (!tunnel) co_return net::Fail(tunnel.error());
            (*tunnel)->Close();
            co_return net::Result<void>{};
        });
        EXPECT_TRUE(opened) << opened.error().Text();

        auto r = DialChain(socksAddress + ":alice:s3cret", {wrongUrl}, target, test::Bytes("x"));
        const std::string prefix = "socks connect tcp " + socksAddress + "->" + target + ": ";
        ASSERT_TRUE(r.error.starts_with(prefix)) << r.error;
        const std::string cause = r.error.substr(prefix.size());
        const bool serverClosed = cause == "EOF" || cause == "unexpected EOF" || cause == "connection reset by peer";
        EXPECT_TRUE(serverClosed || cause.starts_with("unexpected protocol version ")) << r.error;
    }
}

}  // namespace
}  // namespace hollowgate
