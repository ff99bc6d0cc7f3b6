// The relay alone: loopback TCP in and out, no cipher, on one thread with the
// writer and the reader that feed it, beside the same bytes through the
// plainest Asio copy loop (one 256 KiB read, one write).  The difference is
// what the relay's own bookkeeping costs.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/write.hpp>
#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

#include "bench/asio_copy.hpp"
#include "net/io.hpp"
#include "net/relay.hpp"
#include "net/tcp_stream.hpp"
#include "testkit/loopback.hpp"

namespace {

using asio::ip::tcp;
using hollowgate::net::kUseTuple;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kCall = bench::kCopyCall;
// Feed writes whole kCall blocks, so kCall must divide this, or more bytes would move than
// SetBytesProcessed reports.
constexpr std::size_t kPerIteration = std::size_t{64} << 20;

asio::awaitable<void> Feed(tcp::socket& s) {
    std::vector<std::byte> data(kCall, std::byte{0x5a});
    for (std::size_t sent = 0; sent < kPerIteration; sent += kCall) {
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(data), kUseTuple); ec) break;
    }
    // Ending the send side is how the middle learns that the data is over. The socket itself stays
    // open, owned by the pair in Through.
    s.shutdown(tcp::socket::shutdown_send);
}

asio::awaitable<void> Drain(tcp::socket& s) {
    auto buf = std::make_unique_for_overwrite<std::byte[]>(kCall);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf.get(), kCall), kUseTuple);
        // The end of the stream arrives as an error code too, so this is also the normal way out.
        if (ec) break;
    }
    // Drain sends nothing, so this close is what ends the direction back towards the feeder.
    s.close();
}

template <typename Middle>
void Through(benchmark::State& state, Middle middle) {
    for (auto _ : state) {
        // A fresh context for each pass, because one whose run() has returned is stopped. It is
        // declared before the pairs so that their sockets are destroyed first.
        asio::io_context io(1);
        auto in = hollowgate::testkit::ConnectedPair(io);
        auto out = hollowgate::testkit::ConnectedPair(io);
        asio::co_spawn(io, Feed(in.dialed), asio::detached);
        // The coroutines hold references to sockets in this scope, which is sound because io.run()
        // below returns only once no work is left.
        asio::co_spawn(io, middle(in.accepted, out.dialed), asio::detached);
        asio::co_spawn(io, Drain(out.accepted), asio::detached);
        io.run();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * kPerIteration));
}

void RelayCopy(benchmark::State& state) {
    Through(state, [](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> {
        // The streams live in the coroutine's frame, so they last until the relay has finished
        // with both.
        hollowgate::net::TcpStream client(std::move(from));
        hollowgate::net::TcpStream upstream(std::move(to));
        (void)co_await hollowgate::net::Relay(client, upstream, {.idleAfterEnd = std::chrono::seconds(5)});
    });
}

void PlainAsioCopy(benchmark::State& state) {
    Through(state, [](tcp::socket& from, tcp::socket& to) -> asio::awaitable<void> { co_await bench::AsioCopy(from, to); });
}

BENCHMARK(RelayCopy)->Name("relay_copy/tcp")->Unit(benchmark::kMillisecond);
BENCHMARK(PlainAsioCopy)->Name("asio_copy/tcp")->Unit(benchmark::kMillisecond);

}  // namespace
