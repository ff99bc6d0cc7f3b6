/*
 * Pushes known bytes through a stream, a tunnel or a dialled proxy chain and compares or returns
 * what comes back. EchoThrough does the transfer; ExpectTunnelEchoes and DialChain open a
 * connection, hand it over and close it, reporting as gtest failures or as a ChainResult.
 * WriteThroughSlots stands apart and writes through the stream's slots instead.
 */
#include "support/echo_through.hpp"

#include <asio/experimental/awaitable_operators.hpp>
#include <gtest/gtest.h>

#include <algorithm>

#include "manager/dial.hpp"
#include "shadowsocks/tunnel.hpp"
#include "support/peers.hpp"

namespace hollowgate::test {

using namespace asio::experimental::awaitable_operators;

asio::awaitable<net::Result<void>> WriteThroughSlots(net::Stream& stream, std::span<const std::byte> data) {
    auto* sink = dynamic_cast<net::SlotSink*>(&stream);
    if (sink == nullptr) co_return net::Fail("no write slots");
    auto& s = *sink;
    do {
        // Copies as much as the slots take, so one pass may send just part of `data`. Zero bytes
        // copied ends the loop with an error, so `data` must not be empty.
        const std::size_t n = asio::buffer_copy(s.WriteSlots(), asio::buffer(data.data(), data.size()));
        if (n == 0) co_return net::Fail("no write slots");
        if (auto r = co_await s.CommitSlots(n); !r) co_return r;
        data = data.subspan(n);
    } while (!data.empty());
    co_return net::Result<void>{};
}

asio::awaitable<net::Result<std::vector<std::byte>>> EchoThrough(net::Stream& s, const std::vector<std::byte>& data) {
    auto writer = [&]() -> asio::awaitable<net::Result<void>> {
        std::size_t off = 0, step = 1;
        while (off < data.size()) {
            std::size_t n = std::min(step, data.size() - off);
            auto r = co_await s.Write(std::span(data).subspan(off, n));
            if (!r) co_return r;
            off += n;
            // Write sizes run 1, 10, 37, 118, 361, 1090, 3277, 9838, 29521, 88570; the next would
            // be 265717, so the step falls back to 1.
            step = step * 3 + 7;
            if (step > 100000) step = 1;
        }
        co_return net::Result<void>{};
    };
    auto reader = [&]() -> asio::awaitable<net::Result<std::vector<std::byte>>> {
        std::vector<std::byte> got;
        std::vector<std::byte> buf(32 * 1024);
        while (got.size() < data.size()) {
            auto n = co_await s.ReadSome(buf);
            if (!n) co_return net::Fail(n.error());
            got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
        }
        co_return got;
    };
    // Both run at once, since a peer that echoes may stop reading while its replies go unread. An
    // error in a Result is a plain return, so it cancels nothing: && waits for both sides.
    auto [w, r] = co_await (writer() && reader());
    if (!w) co_return net::Fail(w.error());
    co_return r;
}

void ExpectTunnelEchoes(const std::string& serverLine, std::uint16_t echoPort, std::initializer_list<std::size_t> sizes) {
    auto dialer = shadowsocks::TunnelDialer::Make(serverLine);
    ASSERT_TRUE(dialer) << dialer.error().Text();
    for (std::size_t size : sizes) {
        auto data = RandomBytes(size, static_cast<std::uint32_t>(size));
        auto got = RunCo([&](asio::io_context&) -> asio::awaitable<net::Result<std::vector<std::byte>>> {
            auto tunnel = co_await dialer->Open("tcp", "127.0.0.1:" + std::to_string(echoPort));
            if (!tunnel) co_return net::Fail(tunnel.error());
            auto r = co_await EchoThrough(**tunnel, data);
            (*tunnel)->Close();
            co_return r;
        });
        // ASSERT returns from this function, which must therefore stay void, and skips the later
        // sizes; a mismatch under EXPECT lets them run.
        ASSERT_TRUE(got) << size << ": " << got.error().Text();
        EXPECT_TRUE(*got == data) << "size " << size;
    }
}

ChainResult DialChain(const std::string& proxyText, std::vector<std::string> servers, const std::string& hostname,
                      const std::vector<std::byte>& data, std::vector<std::string>* messages) {
    auto dial = manager::MakeDialFunction(proxyText, std::move(servers), [messages](std::string_view level, std::string_view msg) {
        if (messages) messages->push_back(std::string(level) + " " + std::string(msg));
    });
    return RunCo([&](asio::io_context&) -> asio::awaitable<ChainResult> {
        // The wanted host travels in the request context, not in the address argument, which is
        // the same text on each call.
        auto conn = co_await dial(socks5::RequestContext().With("hostname", hostname), "tcp", "ignored:1");
        if (!conn) co_return ChainResult{conn.error().Text(), {}};
        auto r = co_await EchoThrough(**conn, data);
        (*conn)->Close();
        if (!r) co_return ChainResult{r.error().Text(), {}};
        co_return ChainResult{"", *r};
    });
}

}  // namespace hollowgate::test
