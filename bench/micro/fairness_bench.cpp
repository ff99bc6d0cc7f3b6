// What busy relays cost everyone else on their thread: how late a 1 ms timer
// fires, and how long each step of a three-step handshake takes, beside 0,
// 1, 4 and 8 relays that always have bytes to move (loopback TCP in, the
// method's tunnel out).  The relays' peers and the handshake's client run
// on a second thread, as other programs would.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <memory>
#include <thread>
#include <vector>

#include "net/io.hpp"
#include "net/relay.hpp"
#include "net/tcp_stream.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/method.hpp"
#include "shadowsocks/tunnel.hpp"
#include "testkit/loopback.hpp"

namespace {

using asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using hollowgate::net::kUseTuple;
using namespace std::chrono_literals;

constexpr auto kWarmUp = 200ms;
constexpr auto kMeasured = 1s;
constexpr auto kTick = 1ms;
constexpr auto kHandshakeEvery = 5ms;
constexpr std::size_t kFeed = std::size_t{256} << 10;

double Millis(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    const auto i = static_cast<std::size_t>(std::lround(p * static_cast<double>(v.size() - 1)));
    return v[std::min(i, v.size() - 1)];
}

asio::awaitable<void> Sleep(Clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kUseTuple);
}

// The relay's thread: one busy relay, its upstream inside the method's tunnel.
asio::awaitable<void> BusyRelay(tcp::socket client, tcp::socket upstream, const hollowgate::shadowsocks::Method& method) {
    auto key = hollowgate::shadowsocks::BytesToKey("fairness", method.keyLength).value();
    std::vector<std::byte> salt(method.saltLength, std::byte{7});
    hollowgate::net::TcpStream from(std::move(client));
    auto to = hollowgate::shadowsocks::WrapConnection(method, key, salt, std::make_unique<hollowgate::net::TcpStream>(std::move(upstream)));
    if (!to) co_return;
    (void)co_await hollowgate::net::Relay(from, **to, {.idleAfterEnd = 5s});
}

// The peers' thread: a sender that never runs dry, and a reader that takes
// everything the relay passes on.
asio::awaitable<void> Feed(tcp::socket s) {
    std::vector<std::byte> data(kFeed, std::byte{0x5a});
    for (;;) {
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUseTuple); ec) co_return;
    }
}
asio::awaitable<void> Drain(tcp::socket s, std::uint64_t& moved) {
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kFeed);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), kFeed), kUseTuple);
        if (ec) co_return;
        moved += n;
    }
}

// The relay's thread: answers each 3-byte step with 2 bytes, read and
// written as the SOCKS5 service does.
asio::awaitable<void> HandshakeServer(tcp::socket s) {
    hollowgate::net::TcpStream conn(std::move(s));
    std::array<std::byte, 3> step{};
    const std::array<std::byte, 2> answer{std::byte{5}, std::byte{0}};
    for (;;) {
        if (!co_await hollowgate::net::ReadFull(conn, step)) co_return;
        if (!co_await conn.Write(answer)) co_return;
    }
}

// The peers' thread: three steps every few milliseconds, each timed from
// the send to the whole answer.
asio::awaitable<void> HandshakeClient(tcp::socket s, Clock::time_point from, Clock::time_point until, std::vector<double>& steps) {
    co_await Sleep(from - Clock::now());
    const std::array<std::byte, 3> step{std::byte{5}, std::byte{1}, std::byte{2}};
    std::array<std::byte, 2> answer{};
    while (Clock::now() < until) {
        for (int i = 0; i < 3; ++i) {
            const auto sent = Clock::now();
            if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(step), kUseTuple); ec) co_return;
            if (auto [ec, n] = co_await asio::async_read(s, asio::buffer(answer), kUseTuple); ec) co_return;
            steps.push_back(Millis(Clock::now() - sent));
        }
        co_await Sleep(kHandshakeEvery);
    }
}

// The relay's thread: a 1 ms timer, again and again; how late each firing is.
asio::awaitable<void> Ticks(Clock::time_point from, Clock::time_point until, std::vector<double>& late, asio::io_context& io) {
    co_await Sleep(from - Clock::now());
    asio::steady_timer t(co_await asio::this_coro::executor);
    while (Clock::now() < until) {
        t.expires_after(kTick);
        co_await t.async_wait(kUseTuple);
        late.push_back(Millis(Clock::now() - t.expiry()));
    }
    io.stop();
}

void BesideBusyRelays(benchmark::State& state, const char* methodName) {
    const auto& method = *hollowgate::shadowsocks::FindMethod(methodName);
    const auto busy = static_cast<int>(state.range(0));
    std::vector<double> late, steps;
    std::uint64_t moved = 0;
    for (auto _ : state) {
        asio::io_context io(1);
        asio::io_context peers(1);
        auto work = asio::make_work_guard(peers);
        const auto from = Clock::now() + kWarmUp;
        const auto until = from + kMeasured;
        for (int i = 0; i < busy; ++i) {
            auto in = hollowgate::testkit::ConnectedPair(peers, &io);
            auto out = hollowgate::testkit::ConnectedPair(io, &peers);
            asio::co_spawn(peers, Feed(std::move(in.dialed)), asio::detached);
            asio::co_spawn(io, BusyRelay(std::move(in.accepted), std::move(out.dialed), method), asio::detached);
            asio::co_spawn(peers, Drain(std::move(out.accepted), moved), asio::detached);
        }
        auto handshake = hollowgate::testkit::ConnectedPair(peers, &io);
        asio::co_spawn(io, HandshakeServer(std::move(handshake.accepted)), asio::detached);
        asio::co_spawn(peers, HandshakeClient(std::move(handshake.dialed), from, until, steps), asio::detached);
        asio::co_spawn(io, Ticks(from, until, late, io), asio::detached);
        std::thread peerThread([&] { peers.run(); });
        io.run();
        // The client's last steps may still wait on the stopped thread.
        peers.stop();
        peerThread.join();
    }
    const double seconds = Millis(kWarmUp + kMeasured) / 1000 * static_cast<double>(state.iterations());
    state.counters["timer_late_p99_ms"] = Percentile(late, 0.99);
    state.counters["timer_late_max_ms"] = Percentile(late, 1.0);
    state.counters["step_p99_ms"] = Percentile(steps, 0.99);
    state.counters["step_max_ms"] = Percentile(steps, 1.0);
    state.counters["relayed_MBps"] = static_cast<double>(moved) / seconds / 1e6;
}

// The figures are times within the run, not the run's own length.
void BusyCounts(benchmark::internal::Benchmark* b) {
    b->ArgName("busy")->Arg(0)->Arg(1)->Arg(4)->Arg(8)->Iterations(1)->Repetitions(3)->Unit(benchmark::kMillisecond);
}
BENCHMARK_CAPTURE(BesideBusyRelays, dummy, "dummy")->Name("beside_busy_relays/dummy")->Apply(BusyCounts);
BENCHMARK_CAPTURE(BesideBusyRelays, chacha20, "chacha20-ietf-poly1305")
    ->Name("beside_busy_relays/chacha20-ietf-poly1305")
    ->Apply(BusyCounts);

}  // namespace
