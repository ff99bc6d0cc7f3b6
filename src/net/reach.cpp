#include "net/reach.hpp"

#include <asio/connect.hpp>
#include <asio/error.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/io.hpp"

namespace hollowgate::net {

namespace {

using Clock = std::chrono::steady_clock;

// One coroutine waiting for a lookup.  Shared by the coroutine and the
// thread that answers it.  The coroutine's timer is set only while the
// coroutine waits on it; the thread wakes it through the executor, never
// touching it from its own thread.
struct Waiter {
    Clock::time_point until;  // its own limit
    asio::any_io_executor ex;

    std::mutex mutex;
    std::optional<Result<Endpoints>> result;
    asio::steady_timer* timer = nullptr;
};

// One lookup of host:port, shared by every waiter that came while it was
// queued or running.  Its fields past `lookup` are guarded by the pool's
// mutex.
struct Lookup {
    enum class State { Queued, Running, Ended };

    std::string host;
    std::string port;
    BlockingLookup lookup;

    State state = State::Queued;
    std::vector<std::shared_ptr<Waiter>> waiters;
    Clock::time_point until;  // not started after this: its waiters' latest limit
};

using LookupKey = std::pair<std::string, std::string>;

// The process's lookup threads and the lookups waiting for one.  Never
// destroyed: a thread let go at exit may still come back to it.
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Lookup>> queue;
    std::map<LookupKey, std::shared_ptr<Lookup>> inFlight;  // queued or running, by host and port
    std::map<std::string, std::size_t> runningByHost;
    std::vector<std::thread> threads;
    std::vector<bool> busy;  // by thread, while it runs a lookup
    std::size_t idle = 0;    // threads waiting for a lookup
    bool stopping = false;   // the program is ending
};

bool HasShareLeft(const Pool& pool, const std::string& host, std::size_t alsoTaken = 0) {
    auto it = pool.runningByHost.find(host);
    return (it == pool.runningByHost.end() ? 0 : it->second) + alsoTaken < kLookupThreadsPerName;
}

// How many queued lookups a thread could start now, each host within its share.
std::size_t Startable(const Pool& pool) {
    std::map<std::string_view, std::size_t> taken;
    std::size_t count = 0;
    for (const auto& lookup : pool.queue) {
        auto& mine = taken[lookup->host];
        if (HasShareLeft(pool, lookup->host, mine)) {
            ++mine;
            ++count;
        }
    }
    return count;
}

// Out of sight of new requests, which start another lookup of its name.
void Retire(Pool& pool, Lookup& lookup) {
    if (auto it = pool.inFlight.find({lookup.host, lookup.port}); it != pool.inFlight.end() && it->second.get() == &lookup) {
        pool.inFlight.erase(it);
    }
    lookup.state = Lookup::State::Ended;
}

// A queued lookup that will not run.
void Unqueue(Pool& pool, const std::shared_ptr<Lookup>& lookup) {
    if (auto it = std::ranges::find(pool.queue, lookup); it != pool.queue.end()) pool.queue.erase(it);
    Retire(pool, *lookup);
}

// The first queued lookup whose host is within its share, now running.  One
// whose waiters' limits have all passed is dropped: they report the time-out
// themselves.
std::shared_ptr<Lookup> StartNext(Pool& pool) {
    const auto now = Clock::now();
    for (auto it = pool.queue.begin(); it != pool.queue.end();) {
        auto lookup = *it;
        if (now >= lookup->until) {
            Retire(pool, *lookup);
            it = pool.queue.erase(it);
            continue;
        }
        if (!HasShareLeft(pool, lookup->host)) {
            ++it;
            continue;
        }
        pool.queue.erase(it);
        lookup->state = Lookup::State::Running;
        ++pool.runningByHost[lookup->host];
        return lookup;
    }
    return nullptr;
}

// The lookup has ended: new requests start another, and its waiters so far
// get its answer.
std::vector<std::shared_ptr<Waiter>> Finish(Pool& pool, const std::shared_ptr<Lookup>& lookup) {
    if (auto it = pool.runningByHost.find(lookup->host); it != pool.runningByHost.end() && --it->second == 0) {
        pool.runningByHost.erase(it);
    }
    Retire(pool, *lookup);
    return std::exchange(lookup->waiters, {});
}

void Deliver(const std::shared_ptr<Waiter>& waiter, Result<Endpoints> result) {
    std::lock_guard lock(waiter->mutex);
    waiter->result = std::move(result);
    // Only while the coroutine waits is its executor known to be alive.
    if (waiter->timer == nullptr) return;
    asio::post(waiter->ex, [waiter] {
        std::lock_guard again(waiter->mutex);
        if (waiter->timer != nullptr) waiter->timer->cancel();
    });
}

Result<Endpoints> Run(const Lookup& lookup) {
    try {
        return lookup.lookup(lookup.host, lookup.port);
    } catch (const std::system_error& e) {
        return Fail(Wrap("lookup " + lookup.host, FromErrorCode(e.code())));
    } catch (const std::exception& e) { return Fail(Wrap("lookup " + lookup.host, Error(e.what()))); }
}

void Work(Pool& pool, std::size_t index) {
    std::unique_lock lock(pool.mutex);
    for (;;) {
        std::shared_ptr<Lookup> lookup;
        ++pool.idle;
        pool.wake.wait(lock, [&] {
            if (!pool.stopping) lookup = StartNext(pool);
            return pool.stopping || lookup != nullptr;
        });
        --pool.idle;
        if (pool.stopping) return;
        pool.busy[index] = true;
        lock.unlock();
        auto result = Run(*lookup);
        lock.lock();
        pool.busy[index] = false;
        auto waiters = Finish(pool, lookup);
        lock.unlock();
        for (const auto& waiter : waiters) Deliver(waiter, result);
        waiters.clear();
        lookup.reset();
        lock.lock();
    }
}

// At exit: idle threads end and are joined; those inside a lookup are let
// go, since a lookup cannot be interrupted.  Lookups still queued are
// dropped; their coroutines, if any still wait, end at their limit.
struct PoolStopper {
    Pool& pool;
    ~PoolStopper() {
        std::vector<std::thread> threads;
        std::vector<bool> busy;
        {
            std::lock_guard lock(pool.mutex);
            pool.stopping = true;
            pool.queue.clear();
            pool.inFlight.clear();
            threads.swap(pool.threads);
            busy = pool.busy;
        }
        pool.wake.notify_all();
        for (std::size_t i = 0; i < threads.size(); ++i) {
            if (busy[i]) {
                threads[i].detach();
            } else {
                threads[i].join();
            }
        }
    }
};

Pool& LookupPool() {
    static Pool& pool = *new Pool;
    static PoolStopper stopper{pool};
    return pool;
}

// Adds the waiter to the lookup of host:port already queued or running, or
// queues a new one and starts a thread for it when every running one has
// work and the bound allows another.
Result<std::shared_ptr<Lookup>> Join(Pool& pool, const std::string& host, const std::string& port, BlockingLookup lookup,
                                     const std::shared_ptr<Waiter>& waiter) {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) return Fail(FromErrorCode(asio::error::operation_aborted));
    auto& shared = pool.inFlight[{host, port}];
    if (shared != nullptr) {
        shared->waiters.push_back(waiter);
        shared->until = std::max(shared->until, waiter->until);
        return shared;
    }
    shared = std::make_shared<Lookup>();
    shared->host = host;
    shared->port = port;
    shared->lookup = std::move(lookup);
    shared->waiters.push_back(waiter);
    shared->until = waiter->until;
    auto joined = shared;
    pool.queue.push_back(joined);
    if (Startable(pool) > pool.idle && pool.threads.size() < kLookupThreads) {
        try {
            pool.busy.push_back(false);
            pool.threads.emplace_back(Work, std::ref(pool), pool.threads.size());
        } catch (const std::system_error& e) {
            pool.busy.resize(pool.threads.size());
            // With no thread at all it would never run.
            if (pool.threads.empty()) {
                Unqueue(pool, joined);
                return Fail(FromErrorCode(e.code()));
            }
        }
    }
    pool.wake.notify_one();
    return joined;
}

std::optional<Result<Endpoints>> TakeResult(Waiter& waiter) {
    std::lock_guard lock(waiter.mutex);
    return std::exchange(waiter.result, std::nullopt);
}

// Whatever ends the coroutine's wait (answer, time limit, cancellation, or
// its frame destroyed at shutdown): the thread no longer wakes it, and a
// lookup still queued that nobody else waits for leaves the queue without
// running.  A running lookup goes on for its other waiters, or alone.
struct Withdrawal {
    Pool& pool;
    std::shared_ptr<Lookup> lookup;
    std::shared_ptr<Waiter> waiter;
    ~Withdrawal() {
        {
            std::lock_guard lock(waiter->mutex);
            waiter->timer = nullptr;
        }
        std::lock_guard lock(pool.mutex);
        if (auto it = std::ranges::find(lookup->waiters, waiter); it != lookup->waiters.end()) lookup->waiters.erase(it);
        if (lookup->state != Lookup::State::Queued) return;
        if (lookup->waiters.empty()) {
            Unqueue(pool, lookup);
            return;
        }
        lookup->until = std::ranges::max(lookup->waiters, {}, &Waiter::until)->until;
    }
};

}  // namespace

Result<Endpoints> SystemLookup(const std::string& host, const std::string& port) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto found = resolver.resolve(host, port, ec);
    if (ec) return Fail(Wrap("lookup " + host, FromErrorCode(ec)));
    Endpoints out;
    for (const auto& entry : found) out.push_back(entry.endpoint());
    return out;
}

asio::awaitable<Result<Endpoints>> LookupWithin(std::string host, std::string port, std::chrono::steady_clock::duration limit,
                                                BlockingLookup lookup) {
    auto waiter = std::make_shared<Waiter>();
    waiter->until = Clock::now() + limit;
    waiter->ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(waiter->ex, waiter->until);
    {
        std::lock_guard lock(waiter->mutex);
        waiter->timer = &timer;
    }
    auto& pool = LookupPool();
    auto joined = Join(pool, host, port, std::move(lookup), waiter);
    if (!joined) co_return Fail(Wrap("lookup " + host, joined.error()));
    Withdrawal withdrawal{pool, std::move(*joined), waiter};

    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (auto result = TakeResult(*waiter)) co_return std::move(*result);
    // The timer ran out, or the wait was cancelled from outside.
    co_return Fail(Wrap("lookup " + host, ec ? FromErrorCode(ec) : TimeoutError()));
}

asio::awaitable<Result<asio::ip::tcp::socket>> ConnectWithin(const Endpoints& endpoints, const std::string& address,
                                                             std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    // Whichever ends first cancels the other.
    auto done = co_await (asio::async_connect(socket, endpoints, kUseTuple) || timer.async_wait(kUseTuple));
    if (done.index() == 1) co_return Fail(Wrap("connect " + address, TimeoutError()));
    if (auto ec = std::get<0>(std::get<0>(done)); ec) co_return Fail(Wrap("connect " + address, FromErrorCode(ec)));
    co_return socket;
}

}  // namespace hollowgate::net
