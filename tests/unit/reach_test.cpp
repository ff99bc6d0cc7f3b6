// Reaching a server within a time limit: lookups on threads of their own,
// connections that give up.
#include "net/reach.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "net/address.hpp"

namespace hollowgate {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// A lookup that blocks until released; shared with its thread, which may
// outlive the test.
struct Gate {
    std::mutex mutex;
    std::condition_variable opened;
    bool open = false;
    void Open() {
        std::lock_guard lock(mutex);
        open = true;
        opened.notify_all();
    }
};

TEST(Reach, ASlowLookupHoldsUpNoOther) {
    auto gate = std::make_shared<Gate>();
    BlockingLookup slow = [gate](const std::string&, const std::string&) -> Result<Endpoints> {
        std::unique_lock lock(gate->mutex);
        gate->opened.wait_for(lock, 30s, [&] { return gate->open; });
        return Fail("released");
    };
    BlockingLookup fast = [](const std::string&, const std::string& port) -> Result<Endpoints> {
        return Endpoints{tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port)))};
    };

    asio::io_context io;
    std::vector<std::string> done;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await LookupWithin("slow.example", "443", 500ms, slow);
            done.push_back(r ? "slow: found" : "slow: " + r.error().Text());
        },
        asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await LookupWithin("fast.example", "8388", 10s, fast);
            done.push_back(r ? "fast: " + EndpointText(r->front()) : "fast: " + r.error().Text());
        },
        asio::detached);
    io.run();
    gate->Open();

    EXPECT_EQ(done, (std::vector<std::string>{"fast: 127.0.0.1:8388", "slow: lookup slow.example: i/o timeout"}));
}

TEST(Reach, SystemLookupOfLocalhost) {
    asio::io_context io;
    Result<Endpoints> found = Fail("not run");
    asio::co_spawn(
        io, [&]() -> asio::awaitable<void> { found = co_await LookupWithin("localhost", "8388", 10s); }, asio::detached);
    io.run();
    ASSERT_TRUE(found) << found.error().Text();
    ASSERT_FALSE(found->empty());
    for (const auto& ep : *found) {
        EXPECT_TRUE(ep.address().is_loopback()) << EndpointText(ep);
        EXPECT_EQ(ep.port(), 8388);
    }
}

// A listener whose accept queue is full drops further SYNs, as a server
// under load or behind a filter does: the connection never completes.
TEST(Reach, ConnectionThatNeverCompletesGivesUp) {
#ifndef __linux__
    GTEST_SKIP() << "relies on Linux dropping SYNs at a full accept queue";
#endif
    asio::io_context io;
    tcp::acceptor full(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false);
    full.listen(0);
    const auto address = EndpointText(full.local_endpoint());
    const Endpoints endpoints{full.local_endpoint()};

    std::vector<tcp::socket> held;
    std::string failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // The first connections fill the queue; one of the next few must hang.
            for (int i = 0; i < 8 && failure.empty(); ++i) {
                auto r = co_await ConnectWithin(endpoints, address, 300ms);
                if (r) {
                    held.push_back(std::move(*r));
                } else {
                    failure = r.error().Text();
                }
            }
        },
        asio::detached);
    io.run();
    EXPECT_EQ(failure, "connect " + address + ": i/o timeout");
    EXPECT_GE(held.size(), 1u);
}

TEST(Reach, RefusedConnectionSaysSo) {
    asio::io_context io;
    tcp::acceptor closed(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    const Endpoints endpoints{closed.local_endpoint()};
    const auto address = EndpointText(closed.local_endpoint());
    closed.close();
    std::string failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            auto r = co_await ConnectWithin(endpoints, address, 10s);
            failure = r ? "connected" : r.error().Text();
        },
        asio::detached);
    io.run();
    EXPECT_TRUE(failure.starts_with("connect " + address + ": ")) << failure;
    EXPECT_NE(failure.find("refused"), std::string::npos) << failure;
}

}  // namespace
}  // namespace hollowgate
