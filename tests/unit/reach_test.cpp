// Reaching a server within a time limit: lookups on a bounded pool of
// threads, shared by the requests for one name and fairly among names,
// connections that give up.
#include "net/reach.hpp"

#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "net/address.hpp"
#include "net/io.hpp"

#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace hollowgate::net {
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

// Lookups that block until their gate opens, counting how many run at once.
// Shared with the pool's threads, which may outlive a failed test.
struct Blocked {
    std::mutex mutex;
    std::condition_variable changed;
    std::vector<std::string> gatesOpen;  // hosts released; "*" releases all
    std::vector<std::string> started;    // hosts whose lookup ran, in order
    int running = 0;
    int mostAtOnce = 0;
    int finished = 0;
    std::map<std::string, int> runningByHost, mostByHost;

    BlockingLookup Lookup(std::shared_ptr<Blocked> self) {
        return [self](const std::string& host, const std::string&) -> Result<Endpoints> {
            std::unique_lock lock(self->mutex);
            self->started.push_back(host);
            self->mostAtOnce = std::max(self->mostAtOnce, ++self->running);
            self->mostByHost[host] = std::max(self->mostByHost[host], ++self->runningByHost[host]);
            self->changed.notify_all();
            // Only against a hang: every test opens its gates.
            self->changed.wait_for(lock, 30s, [&] { return self->isOpen(host); });
            --self->running;
            --self->runningByHost[host];
            ++self->finished;
            self->changed.notify_all();
            return Fail("released " + host);
        };
    }
    void Open(const std::string& host) {
        std::lock_guard lock(mutex);
        gatesOpen.push_back(host);
        changed.notify_all();
    }
    bool isOpen(const std::string& host) const { return std::ranges::count(gatesOpen, "*") > 0 || std::ranges::count(gatesOpen, host) > 0; }
    template <typename Pred>
    bool WaitFor(Pred done) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, 30s, [&] { return done(*this); });
    }
};

// Polls `done` on the coroutine's executor, so the io_context stays free
// for the lookups' answers; false when the guard passed first.
asio::awaitable<bool> Until(std::function<bool()> done, std::chrono::seconds guard = 30s) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (auto end = std::chrono::steady_clock::now() + guard; !done();) {
        if (std::chrono::steady_clock::now() > end) co_return false;
        timer.expires_after(5ms);
        co_await timer.async_wait(kUseTuple);
    }
    co_return true;
}

std::string Outcome(const std::string& name, const Result<Endpoints>& r) {
    return name + ": " + (r ? EndpointText(r->front()) : r.error().Text());
}

// A flood of lookups of a name that does not answer: never more than the
// bound at once, and those still waiting for a thread when their limit
// passes report the time-out and never run.
TEST(Reach, LookupsRunAtMostTheBoundAtOnce) {
    constexpr int kBound = static_cast<int>(kLookupThreads);
    auto blocked = std::make_shared<Blocked>();
    asio::io_context io;
    std::vector<std::string> held, queued, late;
    int queuedDone = 0;
    bool boundReached = false;
    auto lookup = [&](std::string host, std::chrono::milliseconds limit, std::vector<std::string>& into,
                      std::function<void()> then = {}) -> asio::awaitable<void> {
        auto r = co_await LookupWithin(host, "443", limit, blocked->Lookup(blocked));
        into.push_back(Outcome(host, r));
        if (then) then();
    };
    // The first ones take every thread and hold them.
    for (int i = 0; i < kBound; ++i) asio::co_spawn(io, lookup("held" + std::to_string(i) + ".example", 30s, held), asio::detached);
    // These wait behind them, past their short limit.
    for (int i = 0; i < kBound; ++i) {
        asio::co_spawn(io, lookup("queued" + std::to_string(i) + ".example", 200ms, queued, [&] { ++queuedDone; }), asio::detached);
    }
    // These wait behind them too, long enough to run once a thread is free.
    for (int i = 0; i < kBound; ++i) asio::co_spawn(io, lookup("late" + std::to_string(i) + ".example", 30s, late), asio::detached);
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            // Every thread busy and every short limit passed: then let them go.
            boundReached = co_await Until([&] {
                std::lock_guard lock(blocked->mutex);
                return blocked->running == kBound && queuedDone == kBound;
            });
            blocked->Open("*");
        },
        asio::detached);
    io.run();

    EXPECT_TRUE(boundReached) << "the pool never ran " << kBound << " lookups at once";
    std::lock_guard lock(blocked->mutex);
    EXPECT_EQ(blocked->mostAtOnce, kBound);
    ASSERT_EQ(queued.size(), kLookupThreads);
    for (int i = 0; i < kBound; ++i) {
        const auto name = "queued" + std::to_string(i) + ".example";
        EXPECT_EQ(std::ranges::count(queued, name + ": lookup " + name + ": i/o timeout"), 1) << name;
        EXPECT_EQ(std::ranges::count(blocked->started, name), 0) << name << " ran after its limit";
    }
    EXPECT_EQ(held.size(), kLookupThreads);
    EXPECT_EQ(late.size(), kLookupThreads);
    for (const auto& r : late) EXPECT_TRUE(r.ends_with(": released " + r.substr(0, r.find(':')))) << r;
    EXPECT_EQ(blocked->started.size(), 2 * kLookupThreads);
}

// With every thread but one held by a slow name, a quick lookup still gets
// its answer; with every thread held, it gets it as soon as one is free.
TEST(Reach, AQuickLookupBehindSlowOnesAnswersOnAFreeThread) {
    constexpr int kBound = static_cast<int>(kLookupThreads);
    auto blocked = std::make_shared<Blocked>();
    BlockingLookup quick = [](const std::string&, const std::string& port) -> Result<Endpoints> {
        return Endpoints{tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port)))};
    };
    asio::io_context io;
    std::vector<std::string> done;
    auto slow = [&](std::string host) -> asio::awaitable<void> {
        auto r = co_await LookupWithin(host, "443", 30s, blocked->Lookup(blocked));
        done.push_back(Outcome(host, r));
    };
    // Slow lookups still running when each quick one answered.
    int runningAtQuick = -1, runningAtAgain = -1;
    auto runningNow = [&] {
        std::lock_guard lock(blocked->mutex);
        return blocked->running;
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (int i = 0; i < kBound - 1; ++i) asio::co_spawn(io, slow("slow" + std::to_string(i) + ".example"), asio::detached);
            co_await Until([&] { return runningNow() == kBound - 1; });
            auto r = co_await LookupWithin("quick.example", "8388", 30s, quick);
            runningAtQuick = runningNow();
            done.push_back(Outcome("quick", r));

            // Now every thread held, and one more quick lookup behind them.
            asio::co_spawn(io, slow("slow" + std::to_string(kBound - 1) + ".example"), asio::detached);
            co_await Until([&] { return runningNow() == kBound; });
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    auto again = co_await LookupWithin("again.example", "8389", 30s, quick);
                    runningAtAgain = runningNow();
                    done.push_back(Outcome("again", again));
                    blocked->Open("*");
                },
                asio::detached);
            blocked->Open("slow0.example");
        },
        asio::detached);
    io.run();

    ASSERT_EQ(done.size(), kLookupThreads + 2);
    EXPECT_EQ(done[0], "quick: 127.0.0.1:8388");
    EXPECT_EQ(runningAtQuick, kBound - 1);
    // slow0 ended, then the quick one took its thread while the rest still ran.
    EXPECT_EQ(done[1], "slow0.example: released slow0.example");
    EXPECT_EQ(done[2], "again: 127.0.0.1:8389");
    EXPECT_EQ(runningAtAgain, kBound - 1);
}

// A lookup whose coroutine is cancelled stops waiting at once, whether it
// was running or still waiting for a thread; the waiting one never runs.
TEST(Reach, ACancelledLookupEndsAtOnce) {
    constexpr int kBound = static_cast<int>(kLookupThreads);
    auto blocked = std::make_shared<Blocked>();
    asio::io_context io;
    std::vector<std::string> done;
    asio::cancellation_signal runningSignal, waitingSignal;
    auto lookup = [&](std::string host) -> asio::awaitable<void> {
        auto r = co_await LookupWithin(host, "443", 30s, blocked->Lookup(blocked));
        done.push_back(Outcome(host, r));
    };
    for (int i = 0; i < kBound - 1; ++i) asio::co_spawn(io, lookup("held" + std::to_string(i) + ".example"), asio::detached);
    asio::co_spawn(io, lookup("running.example"), asio::bind_cancellation_slot(runningSignal.slot(), asio::detached));
    asio::co_spawn(io, lookup("waiting.example"), asio::bind_cancellation_slot(waitingSignal.slot(), asio::detached));
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            co_await Until([&] {
                std::lock_guard lock(blocked->mutex);
                return blocked->running == kBound;
            });
            waitingSignal.emit(asio::cancellation_type::terminal);
            runningSignal.emit(asio::cancellation_type::terminal);
            co_await Until([&] { return done.size() == 2; });
            blocked->Open("*");
        },
        asio::detached);
    io.run();

    const std::string canceled = FromErrorCode(asio::error::operation_aborted).Text();
    ASSERT_GE(done.size(), 2u);
    EXPECT_EQ(done[0], "waiting.example: lookup waiting.example: " + canceled);
    EXPECT_EQ(done[1], "running.example: lookup running.example: " + canceled);
    std::lock_guard lock(blocked->mutex);
    EXPECT_EQ(std::ranges::count(blocked->started, "waiting.example"), 0) << "the cancelled lookup ran";
    EXPECT_EQ(blocked->started.size(), kLookupThreads);
}

// Requests for one host and port that overlap share one lookup, whether
// they came while it was queued or running, and each gets its answer.  The
// next request after it ended looks the name up anew: nothing is kept.
TEST(Reach, OverlappingLookupsOfANameShareOne) {
    constexpr std::size_t kEarly = 10, kLate = 5;
    auto blocked = std::make_shared<Blocked>();
    asio::io_context io;
    std::vector<std::string> done;
    std::size_t asked = 0;
    std::string again;
    auto lookup = [&]() -> asio::awaitable<void> {
        ++asked;
        auto r = co_await LookupWithin("shared.example", "443", 30s, blocked->Lookup(blocked));
        done.push_back(Outcome("shared.example", r));
    };
    auto startedCount = [&] {
        std::lock_guard lock(blocked->mutex);
        return blocked->started.size();
    };
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            for (std::size_t i = 0; i < kEarly; ++i) asio::co_spawn(io, lookup(), asio::detached);
            co_await Until([&] { return asked == kEarly && startedCount() == 1; });
            // These come while it runs.
            for (std::size_t i = 0; i < kLate; ++i) asio::co_spawn(io, lookup(), asio::detached);
            co_await Until([&] { return asked == kEarly + kLate; });
            blocked->Open("shared.example");
            co_await Until([&] { return done.size() == kEarly + kLate; });
            auto r = co_await LookupWithin("shared.example", "443", 30s, blocked->Lookup(blocked));
            again = Outcome("again", r);
        },
        asio::detached);
    io.run();

    ASSERT_EQ(done.size(), kEarly + kLate);
    for (const auto& d : done) EXPECT_EQ(d, "shared.example: released shared.example");
    EXPECT_EQ(again, "again: released shared.example");
    std::lock_guard lock(blocked->mutex);
    EXPECT_EQ(blocked->started, (std::vector<std::string>{"shared.example", "shared.example"}));
}

// A host whose lookups never end holds at most its share of the threads,
// however many requests ask for it on however many ports: another host's
// lookup answers beside them, and the lookups passed over run once the host
// is free again, each port's once.
TEST(Reach, AHostThatNeverAnswersHoldsOnlyItsShare) {
    struct Case {
        std::string dead, live;
        int ports;
    };
    constexpr int kRequests = 40;
    const int share = static_cast<int>(kLookupThreadsPerName);
    BlockingLookup quick = [](const std::string&, const std::string& port) -> Result<Endpoints> {
        return Endpoints{tcp::endpoint(asio::ip::make_address("127.0.0.1"), static_cast<std::uint16_t>(std::stoi(port)))};
    };
    for (const auto& c : {Case{"dead1.example", "live1.example", 1}, Case{"dead8.example", "live8.example", 8}}) {
        SCOPED_TRACE(c.dead);
        auto blocked = std::make_shared<Blocked>();
        asio::io_context io;
        std::vector<std::string> dead;
        std::string live = "not answered";
        int asked = 0, deadRunningAtLive = -1;
        auto deadRunning = [&] {
            std::lock_guard lock(blocked->mutex);
            return blocked->runningByHost[c.dead];
        };
        auto lookup = [&](std::string port) -> asio::awaitable<void> {
            ++asked;
            auto r = co_await LookupWithin(c.dead, port, 30s, blocked->Lookup(blocked));
            dead.push_back(Outcome(c.dead, r));
        };
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                for (int i = 0; i < kRequests; ++i) asio::co_spawn(io, lookup(std::to_string(1000 + i % c.ports)), asio::detached);
                co_await Until([&] { return asked == kRequests && deadRunning() == std::min(share, c.ports); });
                // A limit that, were it left waiting behind them, it would reach.
                auto r = co_await LookupWithin(c.live, "8388", 10s, quick);
                live = Outcome(c.live, r);
                deadRunningAtLive = deadRunning();
                blocked->Open(c.dead);
            },
            asio::detached);
        io.run();

        EXPECT_EQ(live, c.live + ": 127.0.0.1:8388");
        EXPECT_EQ(deadRunningAtLive, std::min(share, c.ports));
        ASSERT_EQ(dead.size(), static_cast<std::size_t>(kRequests));
        for (const auto& d : dead) EXPECT_EQ(d, c.dead + ": released " + c.dead);
        std::lock_guard lock(blocked->mutex);
        EXPECT_EQ(blocked->mostByHost[c.dead], std::min(share, c.ports));
        EXPECT_EQ(std::ranges::count(blocked->started, c.dead), c.ports);
    }
}

// Of the requests sharing one lookup, one whose limit passes and one that is
// cancelled stop waiting alone: the lookup goes on for the others, whether
// it runs or still waits for a thread, runs once, and they get its answer.
TEST(Reach, AWaiterThatGivesUpLeavesTheOthersWaiting) {
    constexpr int kBound = static_cast<int>(kLookupThreads);
    for (bool queued : {false, true}) {
        const std::string host = queued ? "left-queued.example" : "left-running.example";
        SCOPED_TRACE(host);
        auto blocked = std::make_shared<Blocked>();
        asio::io_context io;
        std::map<std::string, std::string> outcome;  // by waiter
        std::vector<std::string> holders;
        asio::cancellation_signal signal;
        auto lookup = [&](std::string who, std::string name, std::chrono::milliseconds limit) -> asio::awaitable<void> {
            auto r = co_await LookupWithin(name, "443", limit, blocked->Lookup(blocked));
            if (who.empty()) {
                holders.push_back(Outcome(name, r));
            } else {
                outcome[who] = Outcome(name, r);
            }
        };
        auto running = [&](const std::string& name) {
            std::lock_guard lock(blocked->mutex);
            return blocked->runningByHost[name];
        };
        asio::co_spawn(
            io,
            [&]() -> asio::awaitable<void> {
                if (queued) {
                    // Every thread held, so the shared lookup stays queued.
                    for (int i = 0; i < kBound; ++i) {
                        asio::co_spawn(io, lookup("", "holder" + std::to_string(i) + ".example", 30s), asio::detached);
                    }
                    co_await Until([&] {
                        std::lock_guard lock(blocked->mutex);
                        return blocked->running == kBound;
                    });
                }
                asio::co_spawn(io, lookup("patient1", host, 30s), asio::detached);
                if (!queued) co_await Until([&] { return running(host) == 1; });
                asio::co_spawn(io, lookup("short", host, 200ms), asio::detached);
                asio::co_spawn(io, lookup("cancelled", host, 30s), asio::bind_cancellation_slot(signal.slot(), asio::detached));
                asio::co_spawn(io, lookup("patient2", host, 30s), asio::detached);
                co_await Until([&] { return outcome.contains("short"); });
                signal.emit(asio::cancellation_type::terminal);
                co_await Until([&] { return outcome.contains("cancelled"); });
                blocked->Open("*");
            },
            asio::detached);
        io.run();

        const std::string canceled = FromErrorCode(asio::error::operation_aborted).Text();
        EXPECT_EQ(outcome, (std::map<std::string, std::string>{{"cancelled", host + ": lookup " + host + ": " + canceled},
                                                               {"patient1", host + ": released " + host},
                                                               {"patient2", host + ": released " + host},
                                                               {"short", host + ": lookup " + host + ": i/o timeout"}}));
        EXPECT_EQ(holders.size(), queued ? kLookupThreads : 0);
        std::lock_guard lock(blocked->mutex);
        EXPECT_EQ(std::ranges::count(blocked->started, host), 1);
    }
}

#if !defined(_WIN32)
// A lookup stuck for good keeps neither the pool's other threads nor the
// program from ending: it is let go at exit.  (gtest runs the statement in
// a fresh copy of the test program; an alarm ends a hung exit.)
TEST(ReachDeathTest, ExitWithALookupStuckForGood) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            auto stuck = std::make_shared<std::atomic<bool>>(false);
            BlockingLookup forever = [stuck](const std::string&, const std::string&) -> Result<Endpoints> {
                *stuck = true;
                std::this_thread::sleep_for(std::chrono::hours(1));
                return Fail("woke");
            };
            asio::io_context io;
            bool ready = false;
            asio::co_spawn(io, LookupWithin("stuck.example", "443", 1h, forever), asio::detached);
            asio::co_spawn(
                io,
                [&]() -> asio::awaitable<void> {
                    // A quick one beside it leaves an idle thread to be joined.
                    auto local = co_await LookupWithin("localhost", "443", 30s);
                    ready = local && co_await Until([&] { return stuck->load(); });
                    io.stop();
                },
                asio::detached);
            io.run();
            ::alarm(20);
            std::exit(ready ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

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
}  // namespace hollowgate::net
