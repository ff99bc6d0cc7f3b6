// The manager's states against real sockets on loopback.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "manager/socks_server_manager.hpp"
#include "support/peers.hpp"
#include "testkit/process.hpp"

namespace hollowgate {
namespace {

struct Recorder {
    std::vector<std::string> lines;
    logger::MessageCallback Callback() {
        return [this](std::string_view level, std::string_view msg) { lines.push_back(std::string(level) + " " + std::string(msg)); };
    }
};

bool Accepts(std::uint16_t port) {
    asio::io_context io;
    asio::ip::tcp::socket s(io);
    std::error_code ec;
    s.connect({asio::ip::make_address("127.0.0.1"), port}, ec);
    return !ec;
}

TEST(SocksServerManager, States) {
    manager::SocksServerManager manager(testkit::FreePort());
    Recorder rec;
    // Stop before any start: nothing to do.
    EXPECT_TRUE(manager.StopServer());

    ASSERT_TRUE(manager.StartServer("h:1:u:p", "", rec.Callback()));
    EXPECT_TRUE(Accepts(manager.Port()));
    // A second start finds the port held by the running service.
    auto again = manager.StartServer("h:1:u:p", "", rec.Callback());
    ASSERT_FALSE(again);
    ASSERT_EQ(rec.lines.size(), 1u);
    EXPECT_EQ(rec.lines[0], "error cant listen: " + again.error().Text());
    EXPECT_TRUE(Accepts(manager.Port()));

    EXPECT_TRUE(manager.StopServer());
    EXPECT_FALSE(Accepts(manager.Port()));
    // The listener is closed already: the second stop says so.
    EXPECT_FALSE(manager.StopServer());
    EXPECT_EQ(manager.ConnectionCount(), 0u);

    // Start, stop, start: served again on the same port.
    ASSERT_TRUE(manager.StartServer("h:1:u:p", "", rec.Callback()));
    EXPECT_TRUE(Accepts(manager.Port()));
    EXPECT_TRUE(manager.StopServer());
}

TEST(SocksServerManager, StartWhilePortHeldElsewhere) {
    asio::io_context io;
    asio::ip::tcp::acceptor holder(io, {asio::ip::make_address("127.0.0.1"), 0});
    manager::SocksServerManager manager(holder.local_endpoint().port());
    Recorder rec;
    auto r = manager.StartServer("h:1:u:p", "ss://dummy@127.0.0.1:1", rec.Callback());
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("in use"), std::string::npos) << r.error().Text();
    EXPECT_EQ(rec.lines, (std::vector<std::string>{"error cant listen: " + r.error().Text()}));
    // Nothing recorded: a stop has nothing to close.
    EXPECT_TRUE(manager.StopServer());
}

TEST(SocksServerManager, ConnectionKey) {
    asio::io_context io;
    asio::ip::tcp::acceptor acceptor(io, {asio::ip::make_address("127.0.0.1"), 0});
    asio::ip::tcp::socket client(io);
    client.connect(acceptor.local_endpoint());
    net::TcpStream server(acceptor.accept());
    EXPECT_EQ(manager::SocksServerManager::getConnKey(server), "127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()) +
                                                                   "127.0.0.1:" + std::to_string(client.local_endpoint().port()));
}

}  // namespace
}  // namespace hollowgate
