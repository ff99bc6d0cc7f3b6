// The relay between two loopback TCP connections, the upstream one wrapped by
// each construction with a second tunnel of the same method at its far end;
// and the TCP stream under it, as a busy relay drives it.
#include "net/relay.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/use_future.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include "net/gulp_buffer.hpp"
#include "net/io.hpp"
#include "net/tcp_stream.hpp"
#include "shadowsocks/kdf.hpp"
#include "shadowsocks/tunnel.hpp"
#include "support/peers.hpp"
#include "testkit/loopback.hpp"

namespace hollowgate::net {
namespace {

using asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;
using namespace std::chrono_literals;

std::unique_ptr<Stream> Wrap(const shadowsocks::Method& method, std::uint8_t salt, tcp::socket socket) {
    auto key = shadowsocks::BytesToKey("relay test", method.keyLength).value();
    std::vector<std::byte> saltBytes(method.saltLength, std::byte{salt});
    return std::move(shadowsocks::WrapConnection(method, key, saltBytes, std::make_unique<TcpStream>(std::move(socket))).value());
}

// A relay from a loopback client (`app`) to an upstream wrapped by
// `method`, with a second tunnel of the same method at its far end
// (`server`); the relay runs once `io` does.  With `reply`, the far end
// first sends a remote proxy's reply, read in exact sizes as the SOCKS5
// client reads it, and the relay starts behind it.
struct Rig {
    enum class Start { AtOnce, AfterReply };
    Rig(const shadowsocks::Method& method, std::chrono::milliseconds idleAfterEnd, Start start = Start::AtOnce,
        std::chrono::milliseconds stalledWrite = 60s)
        : client(testkit::ConnectedPair(io)),
          upstream(testkit::ConnectedPair(io)),
          fromClient(std::move(client.accepted)),
          toServer(Wrap(method, 1, std::move(upstream.dialed))),
          server(Wrap(method, 2, std::move(upstream.accepted))),
          app(client.dialed),
          relayed(asio::co_spawn(io, run(start, idleAfterEnd, stalledWrite), asio::use_future)) {}

    asio::awaitable<Result<void>> run(Start start, std::chrono::milliseconds idleAfterEnd, std::chrono::milliseconds stalledWrite) {
        if (start == Start::AfterReply) {
            // VER REP RSV ATYP, an IPv4 address and a port: the head, then the rest.
            const std::array<std::byte, 10> reply{std::byte{5}, std::byte{0}, std::byte{0}, std::byte{1}};
            if (auto sent = co_await server->Write(reply); !sent) co_return sent;
            std::array<std::byte, 10> got{};
            if (auto r = co_await ReadFull(*toServer, std::span(got).first(4)); !r) co_return r;
            if (auto r = co_await ReadFull(*toServer, std::span(got).subspan(4)); !r) co_return r;
        }
        co_return co_await Relay(fromClient, *toServer, {.idleAfterEnd = idleAfterEnd, .stalledWrite = stalledWrite});
    }

    asio::io_context io;
    testkit::LoopbackPair client, upstream;
    TcpStream fromClient;
    std::unique_ptr<Stream> toServer, server;
    tcp::socket& app;
    std::future<Result<void>> relayed;
};

asio::awaitable<void> Pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(kUseTuple);
}

// Every method's way of copying: gulps and slots (AEAD), slots only
// (stream), neither (dummy).  A megabyte each way in both orders, then the
// relay waits for more with no data buffer held; the client's end of its
// sending side ends the relay cleanly once the far end closes.
TEST(Relay, CarriesBothWaysAndHoldsNoBufferWhileIdle) {
    for (const char* name : {"chacha20-ietf-poly1305", "aes-128-gcm", "aes-256-cfb", "dummy"}) {
        SCOPED_TRACE(name);
        Rig rig(*shadowsocks::FindMethod(name), 5s);
        asio::io_context& io = rig.io;
        auto& server = rig.server;
        tcp::socket& app = rig.app;
        auto relayed = std::move(rig.relayed);
        const auto up = test::RandomBytes(std::size_t{1} << 20, 1);
        const auto down = test::RandomBytes((std::size_t{1} << 20) + 12345, 2);
        std::ptrdiff_t heldWhileIdle = -1;
        auto test = [&]() -> asio::awaitable<std::string> {
            std::vector<std::byte> got(up.size());
            auto send = [&]() -> asio::awaitable<void> { co_await asio::async_write(app, asio::buffer(up), kUseTuple); };
            auto readUp = co_await (ReadFull(*server, got) && send());
            if (!readUp || got != up) co_return "upstream got other bytes";
            std::vector<std::byte> back(down.size());
            auto [sentDown, readDown] = co_await (server->Write(down) && asio::async_read(app, asio::buffer(back), kUseTuple));
            if (!sentDown || std::get<0>(readDown) || back != down) co_return "client got other bytes";

            // Both ends of the relay wait too, as idle peers would.
            std::array<std::byte, 1> more{};
            asio::co_spawn(io, server->ReadSome(more), asio::detached);
            co_await Pause(50ms);
            heldWhileIdle = GulpBuffer::HeldOnThisThread();

            app.shutdown(tcp::socket::shutdown_send);
            co_await Pause(20ms);
            server->Close();
            std::array<std::byte, 1> rest{};
            auto [ec, n] = co_await asio::async_read(app, asio::buffer(rest), kUseTuple);
            if (ec != asio::error::eof) co_return "client saw " + ec.message() + " instead of the end";
            co_return "";
        };
        auto outcome = asio::co_spawn(io, test(), asio::use_future);
        io.run();
        EXPECT_EQ(outcome.get(), "");
        EXPECT_EQ(heldWhileIdle, 0);
        auto r = relayed.get();
        EXPECT_TRUE(r) << r.error().Text();
    }
}

// Right after the remote proxy's reply, before the destination says
// anything, a relay is as idle as after data: no buffer held, whichever
// way its method copies.
TEST(Relay, HoldsNoBufferRightAfterTheReply) {
    for (const char* name : {"chacha20-ietf-poly1305", "aes-256-cfb", "dummy"}) {
        SCOPED_TRACE(name);
        Rig rig(*shadowsocks::FindMethod(name), 5s, Rig::Start::AfterReply);
        auto relayed = std::move(rig.relayed);
        std::ptrdiff_t heldWhileIdle = -1;
        auto test = [&]() -> asio::awaitable<void> {
            std::array<std::byte, 1> more{};
            asio::co_spawn(rig.io, rig.server->ReadSome(more), asio::detached);
            co_await Pause(50ms);
            heldWhileIdle = GulpBuffer::HeldOnThisThread();
            rig.app.shutdown(tcp::socket::shutdown_send);
            co_await Pause(20ms);
            rig.server->Close();
        };
        asio::co_spawn(rig.io, test(), asio::detached);
        rig.io.run();
        EXPECT_EQ(heldWhileIdle, 0);
        auto r = relayed.get();
        EXPECT_TRUE(r) << r.error().Text();
    }
}

// A relay that fails tells both peers with a reset, for every method's way
// of copying: the bytes before the failure arrive whole, and then no
// orderly end that a client could take for the end of the data.
TEST(Relay, FailureReachesBothPeersAsAReset) {
#if defined(_WIN32)
    GTEST_SKIP() << "wine turns some closes that linger for no time into an orderly end; Windows sends the reset";
#endif
    enum class Kind { FarEndResets, QuietTooLong };
    for (const char* name : {"chacha20-ietf-poly1305", "aes-256-cfb", "dummy"}) {
        for (Kind kind : {Kind::FarEndResets, Kind::QuietTooLong}) {
            SCOPED_TRACE(std::string(name) + (kind == Kind::FarEndResets ? ", the far end resets" : ", quiet too long"));
            Rig rig(*shadowsocks::FindMethod(name), 100ms);
            asio::io_context& io = rig.io;
            auto& server = rig.server;
            tcp::socket& app = rig.app;
            auto relayed = std::move(rig.relayed);
            const auto down = test::RandomBytes(100000, 3);
            std::string farEnd = "not read";
            auto test = [&]() -> asio::awaitable<std::string> {
                std::vector<std::byte> got(down.size());
                auto [sent, read] = co_await (server->Write(down) && asio::async_read(app, asio::buffer(got), kUseTuple));
                if (!sent || std::get<0>(read) || got != down) co_return "the bytes before the failure did not arrive whole";
                if (kind == Kind::FarEndResets) {
                    server->Abort();
                } else {
                    app.shutdown(tcp::socket::shutdown_send);
                }
                std::array<std::byte, 1> rest{};
                auto [ec, n] = co_await app.async_read_some(asio::buffer(rest), kUseTuple);
                if (ec != asio::error::connection_reset) co_return "client saw " + (ec ? ec.message() : "a byte") + " instead of a reset";
                if (kind == Kind::QuietTooLong) {
                    auto r = co_await server->ReadSome(rest);
                    farEnd = r ? "a byte" : r.error().Text();
                }
                co_return "";
            };
            auto outcome = asio::co_spawn(io, test(), asio::use_future);
            io.run();
            EXPECT_EQ(outcome.get(), "");
            auto r = relayed.get();
            ASSERT_FALSE(r);
            if (kind == Kind::QuietTooLong) {
                EXPECT_EQ(r.error().Text(), "i/o timeout");
                // "dummy" passes the client's half-close on, an orderly end
                // of that direction; the tunnels have none and see the reset.
                EXPECT_EQ(farEnd, std::string(name) == "dummy" ? "EOF" : "connection reset by peer");
            }
        }
    }
}

// One direction ends; the other then moves nothing: the relay fails with the
// timeout and resets both connections, whichever way was quiet.
TEST(Relay, QuietAfterOneEndTimesOut) {
    for (bool clientEnds : {true, false}) {
        SCOPED_TRACE(clientEnds ? "client ends" : "upstream ends");
        asio::io_context io;
        auto client = testkit::ConnectedPair(io);
        auto upstream = testkit::ConnectedPair(io);
        TcpStream fromClient(std::move(client.accepted));
        TcpStream toServer(std::move(upstream.dialed));
        auto relayed = asio::co_spawn(io, Relay(fromClient, toServer, {.idleAfterEnd = 100ms}), asio::use_future);
        (clientEnds ? client.dialed : upstream.accepted).shutdown(tcp::socket::shutdown_send);
        const auto started = std::chrono::steady_clock::now();
        io.run();
        auto r = relayed.get();
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().Text(), "i/o timeout");
        EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
        // The peer that ended its side waits for the other's data: the
        // other direction was cut, and it hears so.  (The other peer got the
        // orderly end that really happened first.)
#if !defined(_WIN32)  // wine: see FailureReachesBothPeersAsAReset
        std::array<std::byte, 1> b{};
        std::error_code ec;
        (clientEnds ? client.dialed : upstream.accepted).read_some(asio::buffer(b), ec);
        EXPECT_EQ(ec, asio::error::connection_reset) << ec.message();
#endif
    }
}

// Sends `pattern` over and over until `total` bytes have gone (forever when
// zero), by `write`; returns the text of the failure that stopped it, or
// "" once all went.
template <typename Write>
asio::awaitable<std::string> SendOver(const std::vector<std::byte>& pattern, std::size_t total, Write write) {
    for (std::size_t sent = 0; total == 0 || sent < total;) {
        const std::size_t n = total == 0 ? pattern.size() : std::min(pattern.size(), total - sent);
        if (auto r = co_await write(std::span(pattern).first(n)); !r) co_return r.error().Text();
        sent += n;
    }
    co_return "";
}

// The relay's peers as the tests below drive them: the client application
// (a plain socket) and the far end of the tunnel.
asio::awaitable<Result<void>> AppWrite(tcp::socket& app, std::span<const std::byte> data) {
    auto [ec, n] = co_await asio::async_write(app, asio::buffer(data.data(), data.size()), kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return Result<void>{};
}
asio::awaitable<Result<std::size_t>> AppRead(tcp::socket& app, std::span<std::byte> buf) {
    auto [ec, n] = co_await app.async_read_some(asio::buffer(buf.data(), buf.size()), kUseTuple);
    if (ec) co_return Fail(FromErrorCode(ec));
    co_return n;
}

// A peer that takes nothing: the relay's write toward it waits with no end
// but the stall limit.  Whichever way the bytes go and however the method
// copies, the relay then fails with the timeout, and both peers hear of it
// as a reset: the one that sent, at once; the one that never read, once it
// reads what reached it.
TEST(Relay, WriteThatNeverMovesFailsAndResetsBothPeers) {
    const auto pattern = test::RandomBytes(std::size_t{1} << 20, 4);
    for (const char* name : {"chacha20-ietf-poly1305", "aes-256-cfb", "dummy"}) {
        for (const bool upload : {true, false}) {
            SCOPED_TRACE(std::string(name) + (upload ? ", upstream never reads" : ", client never reads"));
            Rig rig(*shadowsocks::FindMethod(name), 60s, Rig::Start::AtOnce, 300ms);
            auto relayed = std::move(rig.relayed);
            std::string senderSaw = "still sending", readerSaw = "not read";
            auto test = [&]() -> asio::awaitable<void> {
                if (upload) {
                    senderSaw = co_await SendOver(pattern, 0, [&](auto data) { return AppWrite(rig.app, data); });
                } else {
                    senderSaw = co_await SendOver(pattern, 0, [&](auto data) { return rig.server->Write(data); });
                }
                // The relay is over; now the peer that never read reads.
                std::vector<std::byte> buf(std::size_t{256} << 10);
                while (upload) {
                    auto n = co_await rig.server->ReadSome(buf);
                    if (!n) {
                        readerSaw = n.error().Text();
                        co_return;
                    }
                }
                for (;;) {
                    auto n = co_await AppRead(rig.app, buf);
                    if (!n) {
                        readerSaw = n.error().Text();
                        co_return;
                    }
                }
            };
            asio::co_spawn(rig.io, test(), asio::detached);
            rig.io.run_for(60s);
            ASSERT_EQ(relayed.wait_for(0s), std::future_status::ready) << "the relay still waits on a write that never moves";
            auto r = relayed.get();
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().Text(), "i/o timeout");
#if !defined(_WIN32)  // wine: see FailureReachesBothPeersAsAReset
            EXPECT_EQ(senderSaw, "connection reset by peer");
            EXPECT_EQ(readerSaw, "connection reset by peer");
#endif
        }
    }
}

// A peer that takes a gulp's worth now and then, far slower than any write
// of the relay finishes and with its pauses long enough that the send
// buffer never wakes a waiting write within the limit, is never cut over
// several limits: the limit counts from the last byte the peer took.
TEST(Relay, SlowReaderIsNeverCut) {
#if defined(_WIN32)
    GTEST_SKIP() << "a send in flight on Windows tells nothing of its progress: the limit counts from each write there";
#endif
    constexpr auto kLimit = 6s;
    // Far inside the limit, for a loaded machine: the far end reads its socket
    // only every second pause (its own reads are larger than these).
    constexpr auto kPause = 600ms;
    constexpr int kSlowReads = 15;  // over more than one limit
    constexpr std::size_t kSlowRead = std::size_t{128} << 10;
    // Far more than the sockets on the way hold, so that the relay's write
    // waits through every pause.
    constexpr std::size_t kTotal = std::size_t{64} << 20;
    const auto pattern = test::RandomBytes((std::size_t{1} << 20) + 17, 5);
    Rig rig(*shadowsocks::FindMethod("chacha20-ietf-poly1305"), 60s, Rig::Start::AtOnce, kLimit);
    auto relayed = std::move(rig.relayed);
    std::string senderSaw = "still sending";
    std::size_t received = 0;
    std::size_t mismatch = std::string::npos;
    std::string readerSaw;
    auto send = [&]() -> asio::awaitable<void> {
        senderSaw = co_await SendOver(pattern, kTotal, [&](auto data) { return AppWrite(rig.app, data); });
    };
    auto read = [&]() -> asio::awaitable<void> {
        std::vector<std::byte> buf(kSlowRead);
        auto take = [&](std::span<const std::byte> got) {
            for (std::size_t i = 0; i < got.size() && mismatch == std::string::npos; ++i) {
                if (got[i] != pattern[(received + i) % pattern.size()]) mismatch = received + i;
            }
            received += got.size();
        };
        for (int i = 0; i < kSlowReads; ++i) {
            co_await Pause(kPause);
            if (auto r = co_await ReadFull(*rig.server, buf); !r) {
                readerSaw = r.error().Text();
                co_return;
            }
            take(buf);
        }
        while (received < kTotal) {
            auto n = co_await rig.server->ReadSome(std::span(buf).first(std::min(buf.size(), kTotal - received)));
            if (!n) {
                readerSaw = n.error().Text();
                co_return;
            }
            take(std::span(buf).first(*n));
        }
        // All arrived: the client leaves, and so does the far end.
        rig.app.close();
        rig.server->Close();
    };
    asio::co_spawn(rig.io, send(), asio::detached);
    asio::co_spawn(rig.io, read(), asio::detached);
    rig.io.run_for(120s);
    EXPECT_EQ(readerSaw, "");
    EXPECT_EQ(received, kTotal);
    EXPECT_EQ(mismatch, std::string::npos) << "wrong byte at " << mismatch;
    EXPECT_EQ(senderSaw, "");
    ASSERT_EQ(relayed.wait_for(0s), std::future_status::ready);
    auto r = relayed.get();
    if (!r) { EXPECT_NE(r.error().Text(), "i/o timeout"); }
}

// Reads that all finish at once, as in a busy relay, still let the thread's
// other work run every so often: with 64 KiB waiting, reads of one byte
// never have to wait.
TEST(TcpStream, ReadsThatFinishAtOnceLetOthersRun) {
    asio::io_context io;
    auto pair = testkit::ConnectedPair(io);
    const std::vector<std::byte> waiting(std::size_t{64} << 10, std::byte{1});
    asio::write(pair.dialed, asio::buffer(waiting));
    TcpStream stream(std::move(pair.accepted));

    bool otherRan = false;
    int readsBefore = 0;
    auto reader = [&]() -> asio::awaitable<void> {
        std::array<std::byte, 1> b{};
        for (std::size_t i = 0; i < waiting.size() && !otherRan; ++i) {
            if (!co_await stream.ReadSome(b)) co_return;
            ++readsBefore;
        }
    };
    asio::co_spawn(io, reader(), asio::detached);
    asio::post(io, [&] { otherRan = true; });
    io.run();
    EXPECT_TRUE(otherRan);
    EXPECT_LT(readsBefore, 1000) << "the reads kept the thread to themselves";
}

}  // namespace
}  // namespace hollowgate::net
