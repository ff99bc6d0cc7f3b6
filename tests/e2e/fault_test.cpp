// The service among peers that fail: Shadowsocks servers that cut or corrupt
// the tunnel, a real ss-server killed mid-transfer, remote proxies that
// refuse, babble or stay silent, local clients that stall, hang up or send
// nonsense, and a thousand clients across a stop and a start.  After each
// case the registry is empty, the process holds the descriptors it held
// before, and every client got either intact bytes or a closed connection.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "logger/process_logger.hpp"
#include "manager/socks_server_manager.hpp"
#include "net/io.hpp"
#include "net/socket_options.hpp"
#include "shadowsocks/tunnel.hpp"
#include "socks5/client.hpp"
#include "support/hostile_peers.hpp"
#include "support/peers.hpp"
#include "testkit/known_bytes.hpp"
#include "testkit/peers.hpp"

namespace hollowgate {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;
using test::FullListener;
using test::OpenDescriptorCount;
using test::SilentPeer;
using test::WaitUntil;

constexpr const char* kUser = "alice";
constexpr const char* kPass = "s3cret";
// The destination clients ask for where a peer only pretends to reach it.
constexpr std::uint16_t kNowherePort = 9;
const std::string kRequestFailed = "[ERR] socks: Failed to handle request: ";
// Only against a hang: a correct service is done long before.
constexpr auto kGuard = 20s;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");

std::string Hex(std::string_view text) { return test::ToHex(test::Bytes(text)); }

logger::MessageCallback Ignore() {
    return [](std::string_view, std::string_view) {};
}

std::string ProxyText(std::uint16_t port) { return "127.0.0.1:" + std::to_string(port) + ":" + kUser + ":" + kPass; }

// The text before the cause in the line of a failed dial to 127.0.0.1:port.
std::string DialFailed(std::uint16_t proxyPort, std::uint16_t port) {
    const std::string dest = "127.0.0.1:" + std::to_string(port);
    return kRequestFailed + "Connect to " + dest + " failed: socks connect tcp 127.0.0.1:" + std::to_string(proxyPort) + "->" + dest + ": ";
}

// The process logger's lines while it lives.  Made before the manager, so a
// line logged as the manager goes still finds it.
class LogCapture {
public:
    LogCapture() {
        logger::SetProcessLoggerOutput([this](std::string_view bytes) {
            if (bytes.ends_with('\n')) bytes.remove_suffix(1);
            std::lock_guard lock(mutex_);
            lines_.emplace_back(bytes);
        });
    }
    ~LogCapture() {
        logger::SetProcessLoggerOutput([](std::string_view) {});
    }
    std::vector<std::string> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }

private:
    std::mutex mutex_;
    std::vector<std::string> lines_;
};

// Runs coroutines side by side on a fresh io_context until all are done;
// nothing when the guard passed first.
template <typename T>
std::optional<std::vector<T>> RunAll(std::vector<asio::awaitable<T>> tasks, std::chrono::milliseconds guard = kGuard) {
    asio::io_context io;
    std::vector<std::future<T>> results;
    for (auto& t : tasks) results.push_back(asio::co_spawn(io, std::move(t), asio::use_future));
    io.run_for(guard);
    std::vector<T> out;
    for (auto& r : results) {
        if (r.wait_for(0s) != std::future_status::ready) {
            ADD_FAILURE() << "a client still waits after " << guard.count() << " ms";
            return std::nullopt;
        }
        out.push_back(r.get());
    }
    return out;
}

template <typename T>
std::optional<T> RunOne(asio::awaitable<T> task) {
    std::vector<asio::awaitable<T>> tasks;
    tasks.push_back(std::move(task));
    auto all = RunAll(std::move(tasks));
    if (!all) return std::nullopt;
    return std::move(all->front());
}

// What a local SOCKS5 client saw.
struct Fetch {
    bool refused = false;  // nobody accepted the connection
    std::string methodReply;
    int reply = -1;  // the CONNECT reply code; -1 when none came
    std::vector<std::byte> data;
    std::string end;  // "EOF", or what else ended the reading
};

// How a client's stream ended: "EOF" (orderly), "reset", or another failure.
std::string EndText(std::error_code ec) {
    if (ec == asio::error::eof) return "EOF";
    return ec == asio::error::connection_reset ? "reset" : ec.message();
}

std::vector<std::byte> ConnectRequest(std::uint16_t port) {
    auto request = test::FromHex(
        "05010001"
        "7f000001");
    request.push_back(static_cast<std::byte>(port >> 8));
    request.push_back(static_cast<std::byte>(port & 0xFF));
    return request;
}

// A CONNECT to 127.0.0.1:destPort through the service; `payload` goes after
// a success reply, and everything that comes back is kept.
asio::awaitable<Fetch> FetchVia(std::uint16_t servicePort, std::uint16_t destPort, std::vector<std::byte> payload = {}) {
    auto out = std::make_unique<Fetch>();
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto [ec] = co_await s.async_connect({kLoopback, servicePort}, net::kUseTuple); ec) {
        out->refused = ec == asio::error::connection_refused;
        out->end = EndText(ec);
        co_return *out;
    }
    auto greeting = test::FromHex("050100");
    co_await asio::async_write(s, asio::buffer(greeting), net::kUseTuple);
    std::array<std::byte, 2> method{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(method), net::kUseTuple); ec) {
        out->end = EndText(ec);
        co_return *out;
    }
    out->methodReply = test::ToHex(method);
    auto request = ConnectRequest(destPort);
    co_await asio::async_write(s, asio::buffer(request), net::kUseTuple);
    std::array<std::byte, 10> reply{};  // the service answers with an IPv4 address here
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(reply), net::kUseTuple); ec) {
        out->end = EndText(ec);
        co_return *out;
    }
    out->reply = std::to_integer<int>(reply[1]);
    if (out->reply == 0 && !payload.empty()) co_await asio::async_write(s, asio::buffer(payload), net::kUseTuple);
    std::vector<std::byte> buf(64 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        out->data.insert(out->data.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(n));
        if (ec) {
            out->end = EndText(ec);
            co_return *out;
        }
    }
}

// Starts the service and returns the count of open descriptors to come back
// to.  A start and a stop come first: the network thread opens descriptors of
// its own (epoll, eventfd, timerfd) with its first socket and keeps them.
std::size_t StartCounted(manager::SocksServerManager& manager, const std::string& proxy, const std::string& list) {
    EXPECT_TRUE(manager.StartServer(proxy, list, Ignore()));
    EXPECT_TRUE(manager.StopServer());
    const auto count = OpenDescriptorCount();
    EXPECT_TRUE(manager.StartServer(proxy, list, Ignore()));
    return count;
}

// The same for an io_context of the test's own, before it is counted.
void OpenReactor(asio::io_context& io) { tcp::socket unopened(io); }

// Runs the test's clients on a thread of their own; stopped and joined
// however the test ends.
class ClientThread {
public:
    explicit ClientThread(asio::io_context& io, std::chrono::seconds guard = 120s)
        : io_(io), thread_([&io, guard] { io.run_for(guard); }) {}
    ~ClientThread() { Stop(); }
    void Stop() {
        if (!thread_.joinable()) return;
        io_.stop();
        thread_.join();
    }

private:
    asio::io_context& io_;
    std::thread thread_;
};

// After a stop: every descriptor the service or its clients had is closed.
void ExpectDescriptorsBack(std::size_t count) {
    EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == count; }))
        << OpenDescriptorCount() << " descriptors open, " << count << " before:\n"
        << test::OpenDescriptorList();
}

// ---------------------------------------------------------------------------
// A Shadowsocks server that misbehaves, at the handshake or in the relay.

TEST(FaultShadowsocks, HostileServer) {
    struct Case {
        const char* name;
        bool inRelay;
        test::SsFault fault;
        int reply;
        std::string cause;  // what the service's line ends with
    };
    const Case cases[] = {
        {"closes inside its salt", false, test::SsFault::CloseMidSalt, 4, "unexpected EOF"},
        {"answers garbage", false, test::SsFault::Garbage, 4, "cipher: message authentication failed"},
        {"answers with a bad tag", false, test::SsFault::BadTag, 4, "cipher: message authentication failed"},
        {"closes inside a chunk while relaying", true, test::SsFault::CloseMidChunk, 0, "unexpected EOF"},
        {"closes right after a chunk's length while relaying", true, test::SsFault::CloseAfterLength, 0, "unexpected EOF"},
        {"sends a bad tag while relaying", true, test::SsFault::BadTag, 0, "cipher: message authentication failed"},
        {"sends garbage while relaying", true, test::SsFault::Garbage, 0, "cipher: message authentication failed"},
    };
    // Three chunks' worth, the last one short.
    std::vector<std::byte> good(40000);
    testkit::KnownBytes::Get().Fill(1, 0, good);
    const std::uint16_t proxyPort = 1080;  // never dialed: the server plays the proxy

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test::HostileSsServer ss({.inRelay = c.inRelay, .fault = c.fault, .user = kUser, .pass = kPass, .good = good});
        LogCapture log;
        manager::SocksServerManager manager(testkit::FreePort());
        const auto descriptors = StartCounted(manager, ProxyText(proxyPort), ss.Url());

        auto fetched = RunOne(FetchVia(manager.Port(), kNowherePort));
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->methodReply, "0500");
        EXPECT_EQ(fetched->reply, c.reply);
        // The good bytes before the fault, whole; nothing of or after it.
        EXPECT_TRUE(fetched->data == (c.inRelay ? good : std::vector<std::byte>{})) << fetched->data.size() << " bytes arrived";
        // A cut relay is told as a reset, never as an orderly end; a failed
        // dial was told by its reply.
        EXPECT_EQ(fetched->end, c.inRelay ? "reset" : "EOF");

        auto seen = ss.Snapshot();
        EXPECT_EQ(seen.problem, "");
        EXPECT_EQ(seen.target, "127.0.0.1:" + std::to_string(proxyPort));
        EXPECT_TRUE(WaitUntil([&] { return ss.Snapshot().faulted; }));
        if (c.inRelay) {
            EXPECT_TRUE(seen.credentialsOk);
            EXPECT_EQ(seen.connectTo, "127.0.0.1:" + std::to_string(kNowherePort));
        }
        if (c.fault == test::SsFault::Garbage || c.fault == test::SsFault::BadTag) {
            // The server keeps its end open: the service must close the tunnel itself.
            EXPECT_TRUE(WaitUntil([&] { return ss.Snapshot().closedByPeer; })) << "the tunnel was left open";
        }
        EXPECT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 0; }));
        const std::string line = (c.inRelay ? kRequestFailed : DialFailed(proxyPort, kNowherePort)) + c.cause;
        EXPECT_EQ(log.Lines(), std::vector<std::string>{line});
        ASSERT_TRUE(manager.StopServer());
        ExpectDescriptorsBack(descriptors);
    }
}

// ss-server itself dies while eight clients stream through it; then a new
// client finds it gone.
TEST(FaultShadowsocks, SsServerKilledWhileRelaying) {
    const std::uint16_t ssPort = testkit::FreePort();
    testkit::Child ssServer(
        "ss-server", {"ss-server", "-s", "127.0.0.1", "-p", std::to_string(ssPort), "-k", "kill pw", "-m", "aes-128-gcm", "-t", "60"});
    ASSERT_TRUE(testkit::WaitForPort(ssPort, &ssServer));
    testkit::Microsocks socks(kUser, kPass);
    test::PatternSource source;
    LogCapture log;
    manager::SocksServerManager manager(testkit::FreePort());
    const auto descriptors =
        StartCounted(manager, ProxyText(socks.Port()), "ss://aes-128-gcm:kill%20pw@127.0.0.1:" + std::to_string(ssPort));

    constexpr int kClients = 8;
    constexpr std::uint32_t kSize = 256u << 20;  // far more than can pass before the kill
    constexpr std::size_t kBeforeKill = 1 << 20;
    struct Stream {
        int reply = -1;
        std::size_t received = 0;
        std::size_t mismatch = std::string::npos;
        std::string end;
    };
    int flowing = 0;  // clients past kBeforeKill; the last of them kills ss-server
    const int pid = ssServer.Pid();
    auto client = [&](std::uint32_t id) -> asio::awaitable<Stream> {
        auto out = std::make_unique<Stream>();
        tcp::socket s(co_await asio::this_coro::executor);
        co_await s.async_connect({kLoopback, manager.Port()}, net::kUseTuple);
        std::vector<std::byte> head = test::FromHex("050100");
        auto request = ConnectRequest(source.Port());
        head.insert(head.end(), request.begin(), request.end());
        co_await asio::async_write(s, asio::buffer(head), net::kUseTuple);
        std::array<std::byte, 12> replies{};
        if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(replies), net::kUseTuple); ec) {
            out->end = EndText(ec);
            co_return *out;
        }
        out->reply = std::to_integer<int>(replies[3]);
        auto ask = test::PatternSource::Request(id, kSize, kSize);
        co_await asio::async_write(s, asio::buffer(ask), net::kUseTuple);
        std::vector<std::byte> buf(64 * 1024);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
            auto bad = testkit::KnownBytes::Get().Mismatch(id, out->received, std::span(buf).first(n));
            if (bad != std::string::npos && out->mismatch == std::string::npos) out->mismatch = out->received + bad;
            bool wasBelow = out->received < kBeforeKill;
            out->received += n;
            if (wasBelow && out->received >= kBeforeKill && ++flowing == kClients) ::kill(pid, SIGKILL);
            if (ec) {
                out->end = EndText(ec);
                co_return *out;
            }
        }
    };
    std::vector<asio::awaitable<Stream>> tasks;
    for (int i = 0; i < kClients; ++i) tasks.push_back(client(static_cast<std::uint32_t>(i)));
    auto streams = RunAll(std::move(tasks));
    ASSERT_TRUE(streams);
    for (const auto& s : *streams) {
        EXPECT_EQ(s.reply, 0);
        EXPECT_EQ(s.mismatch, std::string::npos) << "wrong byte at " << s.mismatch;
        EXPECT_GE(s.received, kBeforeKill);
        EXPECT_LT(s.received, kSize) << "the kill came too late to cut anything";
        EXPECT_NE(s.end, "");
    }
    EXPECT_EQ(flowing, kClients);
    EXPECT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 0; }));
    // A cut tunnel may end in a line or not; when it does, it is this kind.
    for (const auto& line : log.Lines()) EXPECT_TRUE(line.starts_with(kRequestFailed)) << line;

    // With ss-server gone, the connection to it is refused, and the client hears so.
    const auto linesBefore = log.Lines().size();
    auto late = RunOne(FetchVia(manager.Port(), source.Port()));
    ASSERT_TRUE(late);
    EXPECT_EQ(late->reply, 5);
    EXPECT_TRUE(WaitUntil([&] { return log.Lines().size() > linesBefore; }));
    auto lines = log.Lines();
    ASSERT_EQ(lines.size(), linesBefore + 1);
    EXPECT_EQ(lines.back(),
              DialFailed(socks.Port(), source.Port()) + "connect 127.0.0.1:" + std::to_string(ssPort) + ": connection refused");
    EXPECT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 0; }));
    ASSERT_TRUE(manager.StopServer());
    ExpectDescriptorsBack(descriptors);
}

// ---------------------------------------------------------------------------
// The remote proxy, behind a real ss-server, turns the request down.

TEST(FaultRemoteProxy, BehindSsServer) {
    const std::string greeting = "05020002";
    const std::string auth = "0105" + Hex(kUser) + "06" + Hex(kPass);
    const std::string request = test::ToHex(ConnectRequest(kNowherePort));
    struct Case {
        const char* name;
        bool listening;
        std::vector<test::ProxyStep> steps;
        int reply;
        std::vector<std::string> causes;  // what the line may end with
        std::string received;             // hex the proxy must have got
    };
    const Case cases[] = {
        {"refuses the CONNECT",
         true,
         {{4, test::FromHex("0502")},
          {14, test::FromHex("0100")},
          {10, test::FromHex("05050001"
                             "00000000"
                             "0000")}},
         5,
         {"unknown error connection refused"},
         greeting + auth + request},
        {"answers in HTTP",
         true,
         {{4, test::Bytes("HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")}},
         4,
         {"unexpected protocol version 72"},
         greeting},
        {"answers garbage to the CONNECT",
         true,
         {{4, test::FromHex("0502")},
          {14, test::FromHex("0100")},
          {10, test::FromHex("05000007"
                             "0102030405")}},
         4,
         {"unknown address type 7"},
         greeting + auth + request},
        {"refuses the password",
         true,
         {{4, test::FromHex("0502")}, {14, test::FromHex("0101")}},
         4,
         {"username/password authentication failed"},
         greeting + auth},
        // ss-server closes the tunnel; with the greeting unread, that is a reset.
        {"is not there at all", false, {}, 4, {"EOF", "connection reset by peer"}, ""},
    };
    testkit::SsServer ss("chacha20-ietf-poly1305", "proxy pw");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::optional<test::ScriptedProxy> proxy;
        if (c.listening) proxy.emplace(c.steps);
        const std::uint16_t proxyPort = proxy ? proxy->Port() : testkit::FreePort();
        LogCapture log;
        manager::SocksServerManager manager(testkit::FreePort());
        const auto descriptors = StartCounted(manager, ProxyText(proxyPort), ss.Url());

        auto fetched = RunOne(FetchVia(manager.Port(), kNowherePort));
        ASSERT_TRUE(fetched);
        EXPECT_EQ(fetched->reply, c.reply);
        EXPECT_TRUE(fetched->data.empty());
        EXPECT_EQ(fetched->end, "EOF");
        if (proxy) {
            // The service closed its tunnel, and ss-server passed the end on.
            EXPECT_TRUE(WaitUntil([&] { return proxy->Closed(); })) << "the proxy connection was left open";
            EXPECT_EQ(proxy->Received(), c.received);
        }
        EXPECT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 0; }));
        auto lines = log.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(std::ranges::any_of(c.causes, [&](const std::string& cause) {
            return lines[0] == DialFailed(proxyPort, kNowherePort) + cause;
        })) << lines[0];
        ASSERT_TRUE(manager.StopServer());
        ExpectDescriptorsBack(descriptors);
    }
}

// The program gives the exchange 60 s; a short limit shows that running out
// closes a real tunnel, not only a bare connection.
TEST(FaultRemoteProxy, SilentProxyMeetsTheLimitThroughARealTunnel) {
    testkit::SsServer ss("aes-128-gcm", "silent pw");
    test::ScriptedProxy proxy({});
    const auto descriptors = OpenDescriptorCount();
    auto dialer = shadowsocks::TunnelDialer::Make(ss.Url());
    ASSERT_TRUE(dialer) << dialer.error().Text();
    const std::string proxyAddress = "127.0.0.1:" + std::to_string(proxy.Port());
    socks5::ProxyUrl url{.scheme = "socks5", .user = kUser, .password = kPass, .hasPassword = true, .host = proxyAddress};
    auto client = socks5::Client::Make(
        url, [&](std::string network, std::string target) { return dialer->Open(std::move(network), std::move(target)); }, 200ms);
    ASSERT_TRUE(client);

    auto r = RunOne(client->Connect("tcp", "127.0.0.1:" + std::to_string(kNowherePort)));
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().Text(), "socks connect tcp " + proxyAddress + "->127.0.0.1:" + std::to_string(kNowherePort) + ": i/o timeout");
    EXPECT_TRUE(WaitUntil([&] { return proxy.Closed(); })) << "the tunnel outlived its limit";
    EXPECT_EQ(proxy.Received(), "05020002");
    ExpectDescriptorsBack(descriptors);
}

// A stop while the remote proxy keeps a dial waiting: the client is cut at
// once, and what the dial holds goes with it.
TEST(FaultRemoteProxy, StopWhileTheProxyIsSilent) {
    testkit::SsServer ss("aes-256-gcm", "silent pw");
    test::ScriptedProxy proxy({});
    LogCapture log;
    manager::SocksServerManager manager(testkit::FreePort());
    asio::io_context io;
    OpenReactor(io);
    const auto descriptors = StartCounted(manager, ProxyText(proxy.Port()), ss.Url());

    auto fetching = asio::co_spawn(io, FetchVia(manager.Port(), kNowherePort), asio::use_future);
    ClientThread clientThread(io);
    const bool waiting = WaitUntil([&] { return proxy.Received() == "05020002"; });
    EXPECT_TRUE(waiting) << "the greeting did not reach the proxy";
    EXPECT_EQ(manager.ConnectionCount(), 1u);
    EXPECT_EQ(manager.DialCount(), 1u);
    ASSERT_TRUE(manager.StopServer());
    EXPECT_EQ(manager.ConnectionCount(), 0u);
    ASSERT_EQ(fetching.wait_for(kGuard), std::future_status::ready) << "the stop left the client waiting";
    auto fetched = fetching.get();
    EXPECT_EQ(fetched.reply, -1);
    // A stop is a cut, never an orderly end.
    EXPECT_EQ(fetched.end, "reset");
    // The dial ended with the stop, not at the exchange's own limit (60 s):
    // its tunnel is closed, and ss-server passed that on to the proxy.
    EXPECT_TRUE(WaitUntil([&] { return manager.DialCount() == 0; }));
    EXPECT_TRUE(WaitUntil([&] { return proxy.Closed(); })) << "the tunnel outlived the stop";
    clientThread.Stop();
    ExpectDescriptorsBack(descriptors);
}

// A stop ends every dial under way at once, wherever it waits: connecting
// to a Shadowsocks server that never completes the connection, waiting for
// a Shadowsocks server's answer, or for the remote proxy's behind a real
// ss-server.  Their clients are cut, the registries are empty, and the
// process holds the descriptors it held before.
TEST(FaultStop, EndsTheDialsUnderWay) {
#ifndef __linux__
    GTEST_SKIP() << "relies on Linux dropping SYNs at a full accept queue";
#endif
    constexpr int kClients = 6;
    // Only tells "at once" from the dials' own limits (15 s to connect, 60 s
    // for the proxy's answer); a correct stop is done in milliseconds.
    constexpr auto kPrompt = 5s;
    enum class Where { Connecting, SsSilent, ProxySilent };
    const std::pair<Where, const char*> cases[] = {
        {Where::Connecting, "connecting to the Shadowsocks server"},
        {Where::SsSilent, "waiting for the Shadowsocks server"},
        {Where::ProxySilent, "waiting for the remote proxy"},
    };
    for (const auto& [where, name] : cases) {
        SCOPED_TRACE(name);
        std::optional<FullListener> full;
        std::optional<SilentPeer> silent;
        std::optional<testkit::SsServer> ss;
        std::string line;
        std::uint16_t proxyPort = kNowherePort;
        switch (where) {
            case Where::Connecting:
                full.emplace();
                ASSERT_TRUE(full->Full()) << "the accept queue never filled";
                line = "ss://aes-256-gcm:pw@127.0.0.1:" + std::to_string(full->Port());
                break;
            case Where::SsSilent:
                silent.emplace();
                line = "ss://aes-256-gcm:pw@127.0.0.1:" + std::to_string(silent->Port());
                break;
            case Where::ProxySilent:
                silent.emplace();
                ss.emplace("aes-256-gcm", "pw");
                line = ss->Url();
                proxyPort = silent->Port();
                break;
        }
        LogCapture log;
        manager::SocksServerManager manager(testkit::FreePort());
        asio::io_context io;
        OpenReactor(io);
        const auto descriptors = StartCounted(manager, ProxyText(proxyPort), line);

        std::vector<std::future<Fetch>> fetching;
        for (int i = 0; i < kClients; ++i) fetching.push_back(asio::co_spawn(io, FetchVia(manager.Port(), kNowherePort), asio::use_future));
        ClientThread clientThread(io);
        // Every dial has reached the peer that keeps it waiting.
        EXPECT_TRUE(WaitUntil([&] { return manager.DialCount() == kClients && (!silent || silent->Accepted() == kClients); }))
            << manager.DialCount() << " dials";
        EXPECT_EQ(manager.ConnectionCount(), static_cast<std::size_t>(kClients));

        ASSERT_TRUE(manager.StopServer());
        EXPECT_EQ(manager.ConnectionCount(), 0u);
        EXPECT_TRUE(WaitUntil([&] { return manager.DialCount() == 0; }, kPrompt)) << manager.DialCount() << " dials left";
        // Every connection a dial made is closed, end to end.
        if (silent) {
            EXPECT_TRUE(WaitUntil([&] { return silent->Closed() == kClients; }, kPrompt)) << silent->Closed() << " closed";
        }
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == descriptors; }, kPrompt))
            << OpenDescriptorCount() << " descriptors open, " << descriptors << " before:\n"
            << test::OpenDescriptorList();
        for (auto& f : fetching) {
            ASSERT_EQ(f.wait_for(kPrompt), std::future_status::ready) << "the stop left a client waiting";
            auto fetched = f.get();
            EXPECT_EQ(fetched.methodReply, "0500");
            EXPECT_EQ(fetched.reply, -1);
            EXPECT_EQ(fetched.end, "reset");
        }
        clientThread.Stop();
        // Each cut session says so; no dial reported anything else.
        EXPECT_TRUE(WaitUntil([&] { return log.Lines().size() == kClients; }));
        for (const auto& l : log.Lines()) EXPECT_TRUE(l.starts_with(kRequestFailed)) << l;
    }
}

// ---------------------------------------------------------------------------
// Local clients that stall, hang up or talk nonsense.

TEST(FaultLocalClients, MisbehaveThenStop) {
    enum class Then { Stall, HalfClose, Wait };
    struct Case {
        std::string name;
        std::string sends;  // hex, in one write
        Then then;
        std::string reply;  // hex the service answers before its end
        std::string line;   // the service's line; empty for none
    };
    const std::string aborted = net::FromErrorCode(asio::error::operation_aborted).Text();
    const std::string noAuth = "[ERR] socks: Failed to authenticate: Failed to get auth methods: ";
    auto noise = test::RandomBytes(4000, 11);
    ASSERT_NE(noise[0], std::byte{5});
    const std::vector<Case> cases = {
        {"stays silent", "", Then::Stall, "", "[ERR] socks: Failed to get version byte: " + aborted},
        {"stops after the version byte", "05", Then::Stall, "", noAuth + aborted},
        {"stops inside the method list", "050200", Then::Stall, "", noAuth + aborted},
        {"stops inside the request",
         "050100"
         "050100030b" +
             Hex("exa"),
         Then::Stall, "0500", ""},
        {"hangs up at once", "", Then::HalfClose, "", "[ERR] socks: Failed to get version byte: EOF"},
        {"hangs up inside the method list", "050200", Then::HalfClose, "", noAuth + "unexpected EOF"},
        {"hangs up inside the request",
         "050100"
         "05010001"
         "7f00",
         Then::HalfClose, "0500", ""},
        {"speaks HTTP", Hex("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"), Then::Wait, "", "[ERR] socks: Unsupported SOCKS version: [71]"},
        {"offers only user/password", "050102", Then::Wait, "05ff",
         "[ERR] socks: Failed to authenticate: No supported authentication mechanism"},
        {"asks for command 9",
         "050100"
         "05090001"
         "7f000001"
         "0009",
         Then::Wait,
         "0500"
         "05070001"
         "00000000"
         "0000",
         kRequestFailed + "Unsupported command: 9"},
        {"names address type 5",
         "050100"
         "05010005"
         "7f000001"
         "0009",
         Then::Wait,
         "0500"
         "05080001"
         "00000000"
         "0000",
         ""},
        {"sends random bytes", test::ToHex(noise), Then::Wait, "",
         "[ERR] socks: Unsupported SOCKS version: [" + std::to_string(std::to_integer<int>(noise[0])) + "]"},
        {"sends random bytes after its greeting", "050100" + test::ToHex(noise), Then::Wait, "0500", ""},
    };

    LogCapture log;
    manager::SocksServerManager manager(testkit::FreePort());
    asio::io_context io;
    OpenReactor(io);
    const auto descriptors = StartCounted(manager, "127.0.0.1:1:u:p", "ss://aes-128-gcm:x@127.0.0.1:1");

    struct Seen {
        std::atomic<std::uint16_t> localPort{0};
        std::atomic<bool> done{false};
        std::string received;
        std::string end;
    };
    std::vector<Seen> seen(cases.size());
    auto client = [&](std::size_t i) -> asio::awaitable<void> {
        const Case& c = cases[i];
        tcp::socket s(co_await asio::this_coro::executor);
        if (auto [ec] = co_await s.async_connect({kLoopback, manager.Port()}, net::kUseTuple); ec) {
            seen[i].end = "connect: " + ec.message();
            seen[i].done = true;
            co_return;
        }
        seen[i].localPort = s.local_endpoint().port();
        auto bytes = test::FromHex(c.sends);
        if (!bytes.empty()) co_await asio::async_write(s, asio::buffer(bytes), net::kUseTuple);
        std::error_code ignored;
        if (c.then == Then::HalfClose) s.shutdown(tcp::socket::shutdown_send, ignored);
        std::vector<std::byte> buf(4096);
        for (;;) {
            auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
            seen[i].received += test::ToHex(std::span(buf).first(n));
            if (ec) {
                seen[i].end = EndText(ec);
                break;
            }
        }
        seen[i].done = true;
    };
    for (std::size_t i = 0; i < cases.size(); ++i) asio::co_spawn(io, client(i), asio::detached);
    ClientThread clientThread(io);

    // The service has read all that every stalling client sent, and is done
    // with all the others.
    std::size_t stalling = std::ranges::count(cases, Then::Stall, &Case::then);
    auto settled = [&] {
        for (std::size_t i = 0; i < cases.size(); ++i) {
            if (cases[i].then != Then::Stall && !seen[i].done) return false;
            if (cases[i].then == Then::Stall && (seen[i].localPort == 0 || test::ReceiveQueue(manager.Port(), seen[i].localPort) != 0)) {
                return false;
            }
        }
        return manager.ConnectionCount() == stalling;
    };
    EXPECT_TRUE(WaitUntil(settled)) << manager.ConnectionCount() << " registered";
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (cases[i].then == Then::Stall) { EXPECT_FALSE(seen[i].done) << cases[i].name << " was let go before the stop"; }
    }

    ASSERT_TRUE(manager.StopServer());
    EXPECT_EQ(manager.ConnectionCount(), 0u);
    // Cut at once: every stalling client sees its end without sending more.
    EXPECT_TRUE(WaitUntil([&] { return std::ranges::all_of(seen, [](const Seen& s) { return s.done.load(); }); }))
        << "a stalling client was not cut by the stop";
    clientThread.Stop();

    std::vector<std::string> expectedLines;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(seen[i].received, cases[i].reply);
        // Those the stop cut see a reset; the others were let go in order.
        EXPECT_EQ(seen[i].end, cases[i].then == Then::Stall ? "reset" : "EOF");
        if (!cases[i].line.empty()) expectedLines.push_back(cases[i].line);
    }
    // A cut session logs once its aborted read comes back, which may be
    // after its client saw the end.
    EXPECT_TRUE(WaitUntil([&] { return log.Lines().size() >= expectedLines.size(); }));
    auto lines = log.Lines();
    std::ranges::sort(lines);
    std::ranges::sort(expectedLines);
    EXPECT_EQ(lines, expectedLines);
    ExpectDescriptorsBack(descriptors);
}

// ---------------------------------------------------------------------------
// Peers that stop taking bytes, through ss-server and microsocks.

// The service with a short stall limit, in front of the whole chain.
struct StallChain {
    testkit::SsServer ss{"aes-256-gcm", "stall pw"};
    testkit::Microsocks socks{kUser, kPass};
    test::PatternSource source;
    LogCapture log;
    manager::SocksServerManager manager;
    asio::io_context io;
    std::size_t descriptors;  // once stopped
    std::size_t serving;      // while serving no client

    explicit StallChain(std::chrono::milliseconds stalledWrite) : manager(testkit::FreePort(), {.stalledWrite = stalledWrite}) {
        OpenReactor(io);
        descriptors = StartCounted(manager, ProxyText(socks.Port()), ss.Url());
        serving = OpenDescriptorCount();
    }
};

// A CONNECT to the source through the service, which then asks it for
// `ask`; the reply code, or -1 when none came.
asio::awaitable<int> ConnectToSource(tcp::socket& s, std::uint16_t servicePort, std::uint16_t sourcePort, std::vector<std::byte> ask) {
    if (auto [ec] = co_await s.async_connect({kLoopback, servicePort}, net::kUseTuple); ec) co_return -1;
    std::vector<std::byte> head = test::FromHex("050100");
    auto request = ConnectRequest(sourcePort);
    head.insert(head.end(), request.begin(), request.end());
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), net::kUseTuple); ec) co_return -1;
    std::array<std::byte, 12> replies{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(replies), net::kUseTuple); ec) co_return -1;
    if (std::to_integer<int>(replies[3]) == 0) co_await asio::async_write(s, asio::buffer(ask), net::kUseTuple);
    co_return std::to_integer<int>(replies[3]);
}

// A peer that takes nothing more: the destination once it has read its
// request, or a client that never reads what it asked for.  The relay's
// write toward it moves no byte; past the limit the relay fails, both of
// its ends are reset (the client hears so, never an orderly end), its
// descriptors go without a stop, and one line says why.
TEST(FaultStalledWrite, PeerThatTakesNothingIsCut) {
    enum class Quiet { Destination, Client };
    for (const Quiet quiet : {Quiet::Destination, Quiet::Client}) {
        SCOPED_TRACE(quiet == Quiet::Destination ? "a client uploads into a destination that never reads"
                                                 : "a client never reads its download");
        StallChain chain(1s);
        auto& manager = chain.manager;
        auto client = [&]() -> asio::awaitable<std::string> {
            tcp::socket s(co_await asio::this_coro::executor);
            // The destination takes its 12-byte request and then nothing; or
            // sends far more than the sockets on the way hold.
            auto ask = quiet == Quiet::Destination ? test::PatternSource::Request(1, 1, 0)
                                                   : test::PatternSource::Request(2, 256u << 20, 256u << 20);
            const int reply = co_await ConnectToSource(s, manager.Port(), chain.source.Port(), ask);
            if (reply != 0) co_return "reply " + std::to_string(reply);
            std::vector<std::byte> buf(std::size_t{256} << 10);
            if (quiet == Quiet::Destination) {
                for (;;) {
                    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(buf), net::kUseTuple); ec) co_return EndText(ec);
                }
            }
            // Reads only once the service is done with it, then what reached it.
            asio::steady_timer pause(s.get_executor());
            while (manager.ConnectionCount() != 0) {
                pause.expires_after(10ms);
                co_await pause.async_wait(net::kUseTuple);
            }
            for (;;) {
                if (auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple); ec) co_return EndText(ec);
            }
        };
        auto outcome = asio::co_spawn(chain.io, client(), asio::use_future);
        ClientThread clientThread(chain.io);
        ASSERT_EQ(outcome.wait_for(kGuard), std::future_status::ready) << "the relay still waits on a write that never moves";
        EXPECT_EQ(outcome.get(), "reset");
        EXPECT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 0; }));
        EXPECT_TRUE(WaitUntil([&] { return !chain.log.Lines().empty(); }));
        EXPECT_EQ(chain.log.Lines(), std::vector<std::string>{kRequestFailed + "i/o timeout"});
        // The source lets go of its end too; the service has let go of all
        // of its own before any stop.
        chain.source.Release();
        EXPECT_TRUE(WaitUntil([&] { return OpenDescriptorCount() == chain.serving; }))
            << OpenDescriptorCount() << " descriptors open, " << chain.serving << " before:\n"
            << test::OpenDescriptorList();
        clientThread.Stop();
        ASSERT_TRUE(manager.StopServer());
        ExpectDescriptorsBack(chain.descriptors);
    }
}

// A client that takes a little of its download now and then, so slowly that
// no write toward it finishes within the limit and its pauses are longer
// than the send buffer needs to wake a waiting write, is never cut over
// several limits and gets every byte and then the orderly end.
TEST(FaultStalledWrite, SlowClientIsNeverCut) {
    constexpr auto kLimit = 6s;  // five pauses: room for a loaded machine
    constexpr auto kPause = 1200ms;
    constexpr int kSlowReads = 12;
    constexpr std::size_t kSlowRead = std::size_t{128} << 10;
    constexpr std::uint32_t kSize = 64u << 20;  // far more than the sockets on the way hold
    StallChain chain(kLimit);
    auto& manager = chain.manager;
    struct Seen {
        int reply = -1;
        std::size_t received = 0;
        std::size_t mismatch = std::string::npos;
        std::string end;
    };
    auto client = [&]() -> asio::awaitable<Seen> {
        Seen seen;
        tcp::socket s(co_await asio::this_coro::executor);
        seen.reply = co_await ConnectToSource(s, manager.Port(), chain.source.Port(), test::PatternSource::Request(3, kSize, kSize));
        if (seen.reply != 0) co_return seen;
        std::vector<std::byte> buf(kSlowRead);
        asio::steady_timer pause(s.get_executor());
        for (int i = 0;; ++i) {
            std::error_code ec;
            std::size_t n = 0;
            if (i < kSlowReads) {
                pause.expires_after(kPause);
                co_await pause.async_wait(net::kUseTuple);
                std::tie(ec, n) = co_await asio::async_read(s, asio::buffer(buf), net::kUseTuple);
            } else {
                std::tie(ec, n) = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
            }
            auto bad = testkit::KnownBytes::Get().Mismatch(3, seen.received, std::span(buf).first(n));
            if (bad != std::string::npos && seen.mismatch == std::string::npos) seen.mismatch = seen.received + bad;
            seen.received += n;
            if (ec) {
                seen.end = EndText(ec);
                co_return seen;
            }
        }
    };
    auto outcome = asio::co_spawn(chain.io, client(), asio::use_future);
    ClientThread clientThread(chain.io);
    ASSERT_EQ(outcome.wait_for(120s), std::future_status::ready);
    auto seen = outcome.get();
    EXPECT_EQ(seen.reply, 0);
    EXPECT_EQ(seen.received, kSize);
    EXPECT_EQ(seen.mismatch, std::string::npos) << "wrong byte at " << seen.mismatch;
    EXPECT_EQ(seen.end, "EOF");
    // The client has gone: the relay ends as a whole one does, without a line.
    EXPECT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 0; }));
    EXPECT_EQ(chain.log.Lines(), std::vector<std::string>{});
    clientThread.Stop();
    ASSERT_TRUE(manager.StopServer());
    ExpectDescriptorsBack(chain.descriptors);
}

// ---------------------------------------------------------------------------
// A thousand clients through real peers while the service is stopped and
// started again on the same port.

struct LoadTally {
    std::atomic<int> heldNow{0};  // first attempts parked at the source's hold
    std::atomic<int> finished{0};
    std::atomic<int> intact{0}, cut{0}, refused{0}, failureReply{0}, wrong{0};
    std::mutex mutex;
    std::vector<std::string> wrongs;

    void Wrong(std::string why) {
        ++wrong;
        std::lock_guard lock(mutex);
        if (wrongs.size() < 10) wrongs.push_back(std::move(why));
    }
};

enum class Attempt { Intact, Cut, Refused, FailureReply, Wrong };

constexpr std::uint32_t kLoadSize = 32 * 1024;
constexpr std::uint32_t kLoadHold = 8 * 1024;

asio::awaitable<Attempt> LoadAttempt(std::uint16_t port, std::uint16_t sourcePort, std::uint32_t id, bool hold, LoadTally& tally) {
    tcp::socket s(co_await asio::this_coro::executor);
    if (auto [ec] = co_await s.async_connect({kLoopback, port}, net::kUseTuple); ec) {
        co_return ec == asio::error::connection_refused ? Attempt::Refused : Attempt::Cut;
    }
    std::vector<std::byte> head = test::FromHex("050100");
    auto connect = ConnectRequest(sourcePort);
    head.insert(head.end(), connect.begin(), connect.end());
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(head), net::kUseTuple); ec) co_return Attempt::Cut;
    std::array<std::byte, 12> replies{};
    if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(replies), net::kUseTuple); ec) co_return Attempt::Cut;
    if (test::ToHex(std::span(replies).first(2)) != "0500" || replies[2] != std::byte{5} || replies[4] != std::byte{0}) {
        tally.Wrong("replies " + test::ToHex(replies));
        co_return Attempt::Wrong;
    }
    if (replies[3] != std::byte{0}) co_return Attempt::FailureReply;
    auto ask = test::PatternSource::Request(id, kLoadSize, hold ? kLoadHold : kLoadSize);
    if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(ask), net::kUseTuple); ec) co_return Attempt::Cut;

    std::vector<std::byte> buf(16 * 1024);
    std::size_t got = 0;
    bool parked = false;
    Attempt result = Attempt::Cut;
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        if (got + n > kLoadSize) {
            tally.Wrong("stream " + std::to_string(id) + ": more than its " + std::to_string(kLoadSize) + " bytes");
            result = Attempt::Wrong;
            break;
        }
        if (auto bad = testkit::KnownBytes::Get().Mismatch(id, got, std::span(buf).first(n)); bad != std::string::npos) {
            tally.Wrong("stream " + std::to_string(id) + ": wrong byte at " + std::to_string(got + bad));
            result = Attempt::Wrong;
            break;
        }
        got += n;
        if (hold && !parked && got >= kLoadHold) {
            parked = true;
            ++tally.heldNow;
        }
        if (ec) {
            result = ec == asio::error::eof && got == kLoadSize ? Attempt::Intact : Attempt::Cut;
            break;
        }
    }
    if (parked) --tally.heldNow;
    co_return result;
}

// Tries until the stream arrives whole; the first try of a held client parks
// mid-stream.
asio::awaitable<void> LoadClient(std::uint16_t port, std::uint16_t sourcePort, std::uint32_t id, bool hold, LoadTally& tally) {
    asio::steady_timer pause(co_await asio::this_coro::executor);
    for (int attempt = 0; attempt < 100; ++attempt) {
        auto a = co_await LoadAttempt(port, sourcePort, id, hold && attempt == 0, tally);
        switch (a) {
            case Attempt::Intact: ++tally.intact; break;
            case Attempt::Cut: ++tally.cut; break;
            case Attempt::Refused: ++tally.refused; break;
            case Attempt::FailureReply: ++tally.failureReply; break;
            case Attempt::Wrong: break;
        }
        if (a == Attempt::Intact || a == Attempt::Wrong) break;
        pause.expires_after(20ms);
        co_await pause.async_wait(net::kUseTuple);
    }
    ++tally.finished;
}

TEST(FaultLoad, ThousandClientsAcrossStopAndStart) {
    constexpr int kClients = 1000;
    net::RaiseDescriptorLimit();  // before the peers start, so they have it too
    testkit::SsServer ss("aes-128-gcm", "load pw");
    testkit::Microsocks socks(kUser, kPass);
    test::PatternSource source;
    LogCapture log;
    manager::SocksServerManager manager(testkit::FreePort());
    asio::io_context io;
    OpenReactor(io);
    const auto descriptors = StartCounted(manager, ProxyText(socks.Port()), ss.Url());

    LoadTally tally;
    for (int i = 0; i < kClients; ++i) {
        asio::co_spawn(io, LoadClient(manager.Port(), source.Port(), static_cast<std::uint32_t>(i), i % 2 == 1, tally), asio::detached);
    }
    ClientThread clientThread(io);

    // Stop while half of the held clients sit mid-stream and the rest are
    // anywhere between connecting and finishing.
    ASSERT_TRUE(WaitUntil([&] { return tally.heldNow >= kClients / 4; }, 60s)) << tally.heldNow << " parked";
    const int parkedAtStop = tally.heldNow;
    const std::size_t registeredAtStop = manager.ConnectionCount();
    EXPECT_GE(registeredAtStop, static_cast<std::size_t>(parkedAtStop));
    ASSERT_TRUE(manager.StopServer());
    EXPECT_EQ(manager.ConnectionCount(), 0u);
    ASSERT_TRUE(manager.StartServer(ProxyText(socks.Port()), ss.Url(), Ignore()));
    source.Release();

    EXPECT_TRUE(WaitUntil([&] { return tally.finished == kClients; }, 100s)) << tally.finished << " of " << kClients << " finished";
    {
        std::lock_guard lock(tally.mutex);
        EXPECT_EQ(tally.wrong, 0) << ::testing::PrintToString(tally.wrongs);
    }
    EXPECT_EQ(tally.intact, kClients);
    EXPECT_GE(tally.cut, parkedAtStop);
    std::printf(
        "[ load     ] %d clients intact; %zu registered and %d parked mid-stream at the stop; attempts cut %d, "
        "refused %d, failure replies %d; %zu lines\n",
        tally.intact.load(), registeredAtStop, parkedAtStop, tally.cut.load(), tally.refused.load(), tally.failureReply.load(),
        log.Lines().size());
    // The stop cuts sessions; nothing in a healthy chain may fail to authenticate.
    for (const auto& line : log.Lines()) EXPECT_EQ(line.find("cipher:"), std::string::npos) << line;
    EXPECT_TRUE(WaitUntil([&] { return manager.ConnectionCount() == 0; }));
    ASSERT_TRUE(manager.StopServer());
    ExpectDescriptorsBack(descriptors);
}

}  // namespace
}  // namespace hollowgate
