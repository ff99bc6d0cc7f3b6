// A stop, however it comes (the window's Stop, SIGINT, SIGTERM), is a cut:
// every client that is relaying or waiting for its dial sees a reset, never
// an orderly end that would pass a prefix off as the whole.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "logger/process_logger.hpp"
#include "manager/socks_server_manager.hpp"
#include "net/io.hpp"
#include "support/headless.hpp"
#include "support/hostile_peers.hpp"
#include "support/peers.hpp"
#include "testkit/peers.hpp"

namespace hollowgate {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

constexpr const char* kUser = "alice";
constexpr const char* kPass = "s3cret";
constexpr int kRelays = 40;
constexpr int kDials = 10;
// What each relaying client receives before its source holds.
constexpr std::uint32_t kHold = 64 * 1024;
const std::string kRequestFailed = "[ERR] socks: Failed to handle request: ";

// One local client: CONNECT to 127.0.0.1:port through the service, `ask`
// sent after the success reply, then reading until the stream ends.
struct Client {
    std::atomic<int> reply{-1};
    std::atomic<std::size_t> received{0};
    std::atomic<bool> done{false};
    std::string end;  // "EOF", "reset" or another failure
};

asio::awaitable<void> Talk(Client& c, std::uint16_t servicePort, std::uint16_t port, std::vector<std::byte> ask) {
    tcp::socket s(co_await asio::this_coro::executor);
    auto request = test::FromHex("050100050100017f000001");
    request.push_back(static_cast<std::byte>(port >> 8));
    request.push_back(static_cast<std::byte>(port & 0xFF));
    std::array<std::byte, 12> replies{};  // the method reply and an IPv4 CONNECT reply
    std::error_code ec;
    std::tie(ec) = co_await s.async_connect({asio::ip::make_address("127.0.0.1"), servicePort}, net::kUseTuple);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(request), net::kUseTuple);
    if (!ec) std::tie(ec, std::ignore) = co_await asio::async_read(s, asio::buffer(replies), net::kUseTuple);
    if (!ec) {
        c.reply = std::to_integer<int>(replies[3]);
        std::tie(ec, std::ignore) = co_await asio::async_write(s, asio::buffer(ask), net::kUseTuple);
    }
    std::vector<std::byte> buf(64 * 1024);
    while (!ec) {
        std::size_t n = 0;
        std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        c.received += n;
    }
    c.end = ec == asio::error::eof ? "EOF" : ec == asio::error::connection_reset ? "reset" : ec.message();
    c.done = true;
}

std::string ProxyText(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port) + ":" + kUser + ":" + kPass; }

// Lines of `log` from the one holding `from` on.
std::vector<std::string> LinesFrom(const std::string& log, std::string_view from) {
    std::vector<std::string> out;
    std::istringstream in(log);
    bool on = false;
    for (std::string line; std::getline(in, line);) {
        on = on || line.find(from) != std::string::npos;
        if (on) out.push_back(line);
    }
    return out;
}

// The window's Stop button, the signals, and the end of the window program
// with the service still running (the manager goes with the process).
enum class Way { Window, Sigint, Sigterm, Exit };

TEST(Stop, CutsEveryRelayAndDialWithAReset) {
    testkit::SsServer ss("aes-256-gcm", "ss pw");
    testkit::Microsocks socks(kUser, kPass);
    // The remote proxy's own connection to it never completes: a dial
    // through it waits for the proxy's answer until the stop.
    test::FullListener nowhere;
    ASSERT_TRUE(nowhere.Full()) << "the accept queue never filled";
    testkit::TempDir dir;

    const std::pair<Way, const char*> ways[] = {
        {Way::Window, "the window's Stop"}, {Way::Sigint, "SIGINT"}, {Way::Sigterm, "SIGTERM"}, {Way::Exit, "the window closed"}};
    for (const auto& [way, name] : ways) {
        SCOPED_TRACE(name);
        // Its own each time: a source once released holds no more.
        test::PatternSource source;
        std::mutex linesMutex;
        std::vector<std::string> lines;
        std::optional<manager::SocksServerManager> manager;
        std::optional<test::Headless> headless;
        std::size_t descriptors = 0;
        std::uint16_t port = 0;
        // The clients' reactor opens its descriptors with its first socket,
        // before they are counted.
        asio::io_context io;
        tcp::socket unopened(io);
        if (way == Way::Window || way == Way::Exit) {
            logger::SetProcessLoggerOutput([&](std::string_view bytes) {
                std::lock_guard lock(linesMutex);
                lines.emplace_back(bytes.substr(0, bytes.size() - 1));
            });
            manager.emplace(testkit::FreePort());
            // The network thread keeps descriptors of its own from its first socket.
            ASSERT_TRUE(manager->StartServer(ProxyText(socks.Port()), ss.Url(), [](std::string_view, std::string_view) {}));
            ASSERT_TRUE(manager->StopServer());
            descriptors = test::OpenDescriptorCount();
            ASSERT_TRUE(manager->StartServer(ProxyText(socks.Port()), ss.Url(), [](std::string_view, std::string_view) {}));
            port = manager->Port();
        } else {
            headless.emplace(ProxyText(socks.Port()), ss.Url() + "\n", dir);
            port = headless->Port();
        }

        std::vector<Client> relays(kRelays), dials(kDials);
        for (int i = 0; i < kRelays; ++i) {
            auto ask = test::PatternSource::Request(static_cast<std::uint32_t>(i), 1 << 20, kHold);
            asio::co_spawn(io, Talk(relays[i], port, source.Port(), ask), asio::detached);
        }
        for (auto& d : dials) asio::co_spawn(io, Talk(d, port, nowhere.Port(), {}), asio::detached);
        std::thread clients([&] { io.run_for(120s); });

        // Every relay holds mid-transfer and every dial waits on the proxy.
        auto underWay = [&] {
            for (const auto& r : relays) {
                if (r.received < kHold) return false;
            }
            if (manager) return manager->DialCount() == kDials;
            const auto log = headless->Log();
            std::size_t picked = 0;
            for (auto at = log.find("picking random ss server"); at != std::string::npos;
                 at = log.find("picking random ss server", at + 1)) {
                ++picked;
            }
            return picked == kRelays + kDials;
        };
        EXPECT_TRUE(test::WaitUntil(underWay, 60s));

        std::vector<std::string> stopLines;
        if (way == Way::Window) {
            ASSERT_TRUE(manager->StopServer());
            EXPECT_EQ(manager->ConnectionCount(), 0u);
            EXPECT_TRUE(manager->WaitForSessions(30s));
            EXPECT_EQ(manager->DialCount(), 0u);
            std::lock_guard lock(linesMutex);
            stopLines = lines;
        } else if (way == Way::Exit) {
            // As the window program ends: its log is gone first, then the
            // manager, without a stop.
            logger::SetProcessLoggerOutput([](std::string_view) {});
            manager.reset();
        } else {
            EXPECT_EQ(headless->Stop(way == Way::Sigint ? SIGINT : SIGTERM), 0);
            stopLines = LinesFrom(test::WithoutTimes(headless->Log()), "stopping proxy");
            ASSERT_GE(stopLines.size(), 2u) << headless->Log();
            EXPECT_EQ(stopLines.front(), "[info] T - stopping proxy");
            EXPECT_EQ(stopLines.back(), "[info] T - proxy stopped");
            stopLines = {stopLines.begin() + 1, stopLines.end() - 1};
        }

        EXPECT_TRUE(test::WaitUntil(
            [&] {
                for (const auto& c : relays) {
                    if (!c.done) return false;
                }
                for (const auto& c : dials) {
                    if (!c.done) return false;
                }
                return true;
            },
            30s))
            << "a client was left waiting";
        io.stop();
        clients.join();
        if (way == Way::Window) {
            // Nothing the service or the clients had is left open; the
            // source, in this process too, lets go of its side once released.
            source.Release();
            EXPECT_TRUE(test::WaitUntil([&] { return test::OpenDescriptorCount() == descriptors; }))
                << test::OpenDescriptorCount() << " descriptors open, " << descriptors << " before:\n"
                << test::OpenDescriptorList();
        }
        for (const auto& r : relays) {
            EXPECT_EQ(r.reply, 0);
            EXPECT_EQ(r.end, "reset") << "a relay's client saw " << r.end << " after " << r.received << " bytes";
        }
        for (const auto& d : dials) {
            EXPECT_EQ(d.reply, -1);
            EXPECT_EQ(d.end, "reset") << "a dial's client saw " << d.end;
        }
        if (way == Way::Exit) continue;
        // One line for each client cut, whichever way the stop came.
        std::size_t cut = 0;
        for (const auto& l : stopLines) cut += l.find(kRequestFailed) != std::string::npos;
        EXPECT_EQ(cut, static_cast<std::size_t>(kRelays + kDials)) << ::testing::PrintToString(stopLines);
        EXPECT_EQ(stopLines.size(), static_cast<std::size_t>(kRelays + kDials)) << ::testing::PrintToString(stopLines);
        logger::SetProcessLoggerOutput([](std::string_view) {});
    }
}

}  // namespace
}  // namespace hollowgate
