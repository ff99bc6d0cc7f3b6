// Socket settings as the system reports them back, on Linux and (under wine)
// on Windows.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#endif

#include "net/socket_options.hpp"

namespace hollowgate::net {
namespace {

using asio::ip::tcp;

const tcp::endpoint kLoopback(asio::ip::make_address("127.0.0.1"), 0);

TEST(SocketOptions, ConnectionsGetNoDelayAndKeepAlive) {
    asio::io_context io;
    auto listener = Listen(io.get_executor(), kLoopback);
    ASSERT_TRUE(listener) << listener.error().Text();
    tcp::socket client(io);
    client.connect(listener->local_endpoint());
    tcp::socket accepted = listener->accept();

    TuneConnection(accepted);
    tcp::no_delay noDelay;
    asio::socket_base::keep_alive keepAlive;
    accepted.get_option(noDelay);
    accepted.get_option(keepAlive);
    EXPECT_TRUE(noDelay.value());
    EXPECT_TRUE(keepAlive.value());
#if !defined(_WIN32)
    // Windows takes both times in one write-only ioctl; nothing to read back.
    int idle = 0, interval = 0;
    socklen_t len = sizeof idle;
    ASSERT_EQ(::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len), 0);
    len = sizeof interval;
    ASSERT_EQ(::getsockopt(accepted.native_handle(), IPPROTO_TCP, TCP_KEEPINTVL, &interval, &len), 0);
    EXPECT_EQ(idle, 15);
    EXPECT_EQ(interval, 15);
#endif
}

// Nobody takes a port we listen on: not a second listener of ours, and not
// another program's socket that asks for address reuse (which Windows
// grants without an exclusive bind; wine refuses it either way).
TEST(SocketOptions, AListenedPortCannotBeTaken) {
    asio::io_context io;
    auto first = Listen(io.get_executor(), kLoopback);
    ASSERT_TRUE(first) << first.error().Text();
    const auto ep = first->local_endpoint();

    auto second = Listen(io.get_executor(), ep);
    ASSERT_FALSE(second);
    const std::string prefix = "listen tcp 127.0.0.1:" + std::to_string(ep.port()) + ": bind: ";
    EXPECT_TRUE(second.error().Text().starts_with(prefix)) << second.error().Text();
    EXPECT_GT(second.error().Text().size(), prefix.size()) << "no cause";
    EXPECT_EQ(second.error().Code(), asio::error::address_in_use) << second.error().Text();

    tcp::acceptor thief(io);
    thief.open(tcp::v4());
    thief.set_option(asio::socket_base::reuse_address(true));
    std::error_code ec;
    thief.bind(ep, ec);
#if defined(_WIN32)
    // Windows' documented answer to a reusing bind against an exclusive one.
    EXPECT_EQ(ec, asio::error::access_denied) << ec.message();
#else
    EXPECT_EQ(ec, asio::error::address_in_use) << ec.message();
#endif
}

// A bind refused because Windows reserves the port reads "permission
// denied"; the text then says where the reserved ranges are listed.
TEST(SocketOptions, BindFailureSaysWhereToLook) {
    const tcp::endpoint v4(asio::ip::make_address("127.0.0.1"), 8000), v6(asio::ip::make_address("::1"), 8000);
    std::string denied = "listen tcp 127.0.0.1:8000: bind: permission denied";
#if defined(_WIN32)
    denied +=
        " (Windows may reserve this port for Hyper-V, WSL or Docker;"
        " \"netsh interface ipv4 show excludedportrange protocol=tcp\" lists the reserved ranges)";
#endif
    EXPECT_EQ(BindFailureText(v4, asio::error::access_denied), denied);
    EXPECT_EQ(BindFailureText(v6, asio::error::address_in_use), "listen tcp [::1]:8000: bind: address already in use");
}

}  // namespace
}  // namespace hollowgate::net
