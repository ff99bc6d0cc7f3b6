#include "net/reach.hpp"

#include <asio/connect.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "net/io.hpp"

namespace hollowgate {

namespace {

// Shared by the waiting coroutine and the lookup's thread.  The timer is
// set only while the coroutine waits on it; the thread wakes it through the
// executor, never touching it from its own thread.
struct Pending {
    std::mutex mutex;
    std::optional<Result<Endpoints>> result;
    asio::steady_timer* waiter = nullptr;
};

// Clears the waiter when the coroutine stops waiting, however it stops
// (answer, time limit, or its frame destroyed at shutdown).
struct WaiterGuard {
    Pending& pending;
    ~WaiterGuard() {
        std::lock_guard lock(pending.mutex);
        pending.waiter = nullptr;
    }
};

}  // namespace

Result<Endpoints> SystemLookup(const std::string& host, const std::string& port) {
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    std::error_code ec;
    auto found = resolver.resolve(host, port, ec);
    if (ec) return Fail(wrap("lookup " + host, FromErrorCode(ec)));
    Endpoints out;
    for (const auto& entry : found) out.push_back(entry.endpoint());
    return out;
}

asio::awaitable<Result<Endpoints>> LookupWithin(std::string host, std::string port, std::chrono::steady_clock::duration limit,
                                                BlockingLookup lookup) {
    auto ex = co_await asio::this_coro::executor;
    auto pending = std::make_shared<Pending>();
    asio::steady_timer timer(ex, limit);
    WaiterGuard guard{*pending};
    {
        std::lock_guard lock(pending->mutex);
        pending->waiter = &timer;
    }
    try {
        std::thread([pending, ex, host, port, lookup = std::move(lookup)] {
            auto result = lookup(host, port);
            std::lock_guard lock(pending->mutex);
            pending->result = std::move(result);
            // Only while the coroutine waits is its executor known to be alive.
            if (pending->waiter == nullptr) return;
            asio::post(ex, [pending] {
                std::lock_guard again(pending->mutex);
                if (pending->waiter != nullptr) pending->waiter->cancel();
            });
        }).detach();
    } catch (const std::system_error& e) { co_return Fail(wrap("lookup " + host, FromErrorCode(e.code()))); }

    co_await timer.async_wait(kUseTuple);
    std::lock_guard lock(pending->mutex);
    if (auto& result = pending->result) co_return std::move(*result);
    co_return Fail(wrap("lookup " + host, TimeoutError()));
}

asio::awaitable<Result<asio::ip::tcp::socket>> ConnectWithin(const Endpoints& endpoints, const std::string& address,
                                                             std::chrono::steady_clock::duration limit) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::ip::tcp::socket socket(ex);
    asio::steady_timer timer(ex, limit);
    // Whichever ends first cancels the other.
    auto done = co_await (asio::async_connect(socket, endpoints, kUseTuple) || timer.async_wait(kUseTuple));
    if (done.index() == 1) co_return Fail(wrap("connect " + address, TimeoutError()));
    if (auto ec = std::get<0>(std::get<0>(done)); ec) co_return Fail(wrap("connect " + address, FromErrorCode(ec)));
    co_return socket;
}

}  // namespace hollowgate
