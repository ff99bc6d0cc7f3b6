/*
 * Serves the far end of the chain on the IPv4 and IPv6 loopback addresses. Each accepted
 * connection gets a coroutine that reads a fixed-size header, carries out that request and loops
 * for the next, so one connection can carry many requests. Downloads are written straight from the
 * shared pattern, uploads are compared with it and answered by a one-byte verdict, and echoes
 * return their payload. Everything runs on the single thread that calls io.run().
 */
#include "sink.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/ip/v6_only.hpp>
#include <asio/read.hpp>
#include <asio/signal_set.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#include <algorithm>
#include <cstdio>
#include <vector>

#include "asio_setup/as_tuple.hpp"
#include "wire.hpp"

namespace chainbench {

namespace {

using asio::ip::tcp;
using asio_setup::kUseTuple;

// Says which end of the chain cut a transfer short.
void Cut(const char* what, std::uint64_t done, std::uint64_t n, const std::error_code& ec) {
    std::fprintf(stderr, "sink: %s cut after %llu of %llu bytes: %s\n", what, static_cast<unsigned long long>(done),
                 static_cast<unsigned long long>(n), ec.message().c_str());
}

asio::awaitable<void> Serve(tcp::socket s) {
    const Pattern& pattern = Pattern::Get();
    // Buffers live only while a request needs them: thousands of idle
    // relays must not each hold one.
    std::array<std::uint8_t, kHeaderSize> header{};
    for (;;) {
        auto [hec, hn] = co_await asio::async_read(s, asio::buffer(header), kUseTuple);
        // A client closing between requests also lands here, so this ends the loop without a
        // message, unlike a cut in the middle of a transfer.
        if (hec) break;
        std::uint64_t n = HeaderCount(header);
        std::uint64_t base = 0;
        // These two kinds pack an offset and a length into the one count field; base is then where
        // in the pattern the transfer starts. The plain kinds start at 0.
        if (header[0] == kDownloadAt || header[0] == kUploadAt) {
            base = OffsetOf(n);
            n = LengthOf(n);
        }
        if (header[0] == kDownload || header[0] == kDownloadAt) {
            std::uint64_t sent = 0;
            while (sent < n) {
                auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - sent, kChunk));
                auto [ec, w] = co_await asio::async_write(s, asio::buffer(pattern.At(base + sent), piece), kUseTuple);
                if (ec) {
                    // A failed write may still have sent part of its piece, so w is added to the
                    // figure reported.
                    Cut("download", sent + w, n, ec);
                    co_return;
                }
                sent += w;
            }
        } else if (header[0] == kUpload || header[0] == kUploadAt) {
            std::vector<std::uint8_t> buf(kChunk);
            std::uint64_t got = 0;
            bool good = true;
            while (got < n) {
                // Never asks for more than this upload still owes; a larger read could swallow the
                // header of the next request on the same connection.
                auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, kChunk));
                auto [ec, r] = co_await s.async_read_some(asio::buffer(buf.data(), want), kUseTuple);
                if (ec) {
                    Cut("upload", got, n, ec);
                    co_return;
                }
                // After a mismatch the comparing stops but the reading goes on to the full n, so
                // the verdict comes after the whole upload and the stream stays aligned for the
                // next request.
                good = good && pattern.Matches(base + got, {buf.data(), r});
                got += r;
            }
            char ack = good ? kAckGood : kAckBad;
            auto [ec, w] = co_await asio::async_write(s, asio::buffer(&ack, 1), kUseTuple);
            if (ec) co_return;
        } else if (header[0] == kEcho && n <= kMaxEcho) {
            // The size was checked against kMaxEcho before this allocation, since n comes from the
            // peer.
            std::vector<std::uint8_t> buf(n);
            auto [ec, r] = co_await asio::async_read(s, asio::buffer(buf), kUseTuple);
            if (ec) co_return;
            auto [wec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), r), kUseTuple);
            if (wec) co_return;
        } else {
            break;  // 'Q', or not ours: the client reports a failure if it wanted more.
        }
    }
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_both, ignored);
}

asio::awaitable<void> Accept(tcp::acceptor& a) {
    for (;;) {
        auto [ec, s] = co_await a.async_accept(kUseTuple);
        if (ec == asio::error::operation_aborted) co_return;
        if (ec) continue;  // Out of descriptors and the like: the client will see it.
        std::error_code ignored;
        // Echoes and verdicts are small writes, which Nagle's algorithm could otherwise hold back
        // and so distort round-trip times.
        s.set_option(tcp::no_delay(true), ignored);
        asio::co_spawn(a.get_executor(), Serve(std::move(s)), asio::detached);
    }
}

bool Open(tcp::acceptor& a, const tcp::endpoint& ep) {
    std::error_code ec;
    a.open(ep.protocol(), ec);
    if (!ec) a.set_option(asio::socket_base::reuse_address(true), ec);
    // Keeps the IPv6 listener from taking IPv4 traffic as well; the option has to be set before
    // bind.
    if (!ec && ep.address().is_v6()) a.set_option(asio::ip::v6_only(true), ec);
    if (!ec) a.bind(ep, ec);
    if (!ec) a.listen(asio::socket_base::max_listen_connections, ec);
    return !ec;
}

}  // namespace

int RunSink(std::uint16_t port) {
    asio::io_context io(1);
    Pattern::Get();  // built now, outside the first transfer's timing
    tcp::acceptor v4(io), v6(io);
    if (!Open(v4, tcp::endpoint(asio::ip::address_v4::loopback(), port))) {
        std::fprintf(stderr, "sink: cannot listen on 127.0.0.1:%u\n", port);
        return 1;
    }
    // IPv4 is required, while a failed IPv6 open below is passed over, so the sink still runs on a
    // machine without IPv6. Accept holds a reference to its acceptor, which must outlive io.run().
    asio::co_spawn(io, Accept(v4), asio::detached);
    // Names the remote proxy resolves may come out as ::1.
    if (Open(v6, tcp::endpoint(asio::ip::address_v6::loopback(), port))) { asio::co_spawn(io, Accept(v6), asio::detached); }
    asio::signal_set signals(io, SIGINT, SIGTERM);
    signals.async_wait([&](const std::error_code&, int) { io.stop(); });
    io.run();
    return 0;
}

}  // namespace chainbench
