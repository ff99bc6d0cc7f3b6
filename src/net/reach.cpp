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
#include <memory>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "net/io.hpp"

namespace hollowgate::net {

namespace {

using Clock = std::chrono::steady_clock;

// One lookup handed to the pool.  Shared by the waiting coroutine and the
// thread that runs it.  The coroutine's timer is set only while the
// coroutine waits on it; the thread wakes it through the executor, never
// touching it from its own thread.
struct Request {
    std::string host;
    std::string port;
    BlockingLookup lookup;
    Clock::time_point until;  // not started after this
    asio::any_io_executor ex;

    std::mutex mutex;
    std::optional<Result<Endpoints>> result;
    asio::steady_timer* waiter = nullptr;
};

// The process's lookup threads and the requests waiting for one.  Never
// destroyed: a thread let go at exit may still come back to it.
struct Pool {
    std::mutex mutex;
    std::condition_variable wake;
    std::deque<std::shared_ptr<Request>> queue;
    std::vector<std::thread> threads;
    std::vector<bool> busy;  // by thread, while it runs a lookup
    std::size_t idle = 0;    // threads waiting for a request
    bool stopping = false;   // the program is ending
};

void Deliver(const std::shared_ptr<Request>& request, Result<Endpoints> result) {
    std::lock_guard lock(request->mutex);
    request->result = std::move(result);
    // Only while the coroutine waits is its executor known to be alive.
    if (request->waiter == nullptr) return;
    asio::post(request->ex, [request] {
        std::lock_guard again(request->mutex);
        if (request->waiter != nullptr) request->waiter->cancel();
    });
}

Result<Endpoints> Run(const Request& request) {
    try {
        return request.lookup(request.host, request.port);
    } catch (const std::system_error& e) {
        return Fail(Wrap("lookup " + request.host, FromErrorCode(e.code())));
    } catch (const std::exception& e) { return Fail(Wrap("lookup " + request.host, Error(e.what()))); }
}

void Work(Pool& pool, std::size_t index) {
    std::unique_lock lock(pool.mutex);
    for (;;) {
        ++pool.idle;
        pool.wake.wait(lock, [&] { return pool.stopping || !pool.queue.empty(); });
        --pool.idle;
        if (pool.stopping) return;
        auto request = std::move(pool.queue.front());
        pool.queue.pop_front();
        // Its coroutine reports the time-out by itself.
        if (Clock::now() >= request->until) continue;
        pool.busy[index] = true;
        lock.unlock();
        Deliver(request, Run(*request));
        request.reset();
        lock.lock();
        pool.busy[index] = false;
    }
}

// At exit: idle threads end and are joined; those inside a lookup are let
// go, since a lookup cannot be interrupted.  Requests still queued are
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

// Queues the request and starts a thread for it when every running one has
// work and the bound allows another.
Result<void> Submit(Pool& pool, const std::shared_ptr<Request>& request) {
    std::lock_guard lock(pool.mutex);
    if (pool.stopping) return Fail(FromErrorCode(asio::error::operation_aborted));
    pool.queue.push_back(request);
    if (pool.queue.size() > pool.idle && pool.threads.size() < kLookupThreads) {
        try {
            pool.busy.push_back(false);
            pool.threads.emplace_back(Work, std::ref(pool), pool.threads.size());
        } catch (const std::system_error& e) {
            pool.busy.resize(pool.threads.size());
            // With no thread at all it would never run.
            if (pool.threads.empty()) {
                pool.queue.pop_back();
                return Fail(FromErrorCode(e.code()));
            }
        }
    }
    pool.wake.notify_one();
    return {};
}

std::optional<Result<Endpoints>> TakeResult(Request& request) {
    std::lock_guard lock(request.mutex);
    return std::exchange(request.result, std::nullopt);
}

// Whatever ends the coroutine's wait (answer, time limit, cancellation, or
// its frame destroyed at shutdown): the thread no longer wakes it, and a
// request still queued leaves the queue without running.
struct Withdrawal {
    Pool& pool;
    std::shared_ptr<Request> request;
    ~Withdrawal() {
        {
            std::lock_guard lock(request->mutex);
            request->waiter = nullptr;
        }
        std::lock_guard lock(pool.mutex);
        if (auto it = std::ranges::find(pool.queue, request); it != pool.queue.end()) pool.queue.erase(it);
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
    auto request = std::make_shared<Request>();
    request->host = host;
    request->port = std::move(port);
    request->lookup = std::move(lookup);
    request->until = Clock::now() + limit;
    request->ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(request->ex, request->until);
    auto& pool = LookupPool();
    Withdrawal withdrawal{pool, request};
    {
        std::lock_guard lock(request->mutex);
        request->waiter = &timer;
    }
    if (auto queued = Submit(pool, request); !queued) co_return Fail(Wrap("lookup " + host, queued.error()));

    auto [ec] = co_await timer.async_wait(kUseTuple);
    if (auto result = TakeResult(*request)) co_return std::move(*result);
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
