// The network thread: one io_context run by one thread for the life of the
// object.  Other threads hand work to it and may wait for the answer.
#pragma once

#include <asio/any_io_executor.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>

#include <future>
#include <thread>
#include <type_traits>

namespace hollowgate::net {

class IoRuntime {
public:
    IoRuntime();
    ~IoRuntime();
    IoRuntime(const IoRuntime&) = delete;
    IoRuntime& operator=(const IoRuntime&) = delete;

    asio::any_io_executor Executor() { return io_.get_executor(); }
    bool OnNetworkThread() { return io_.get_executor().running_in_this_thread(); }

    // Runs fn on the network thread and waits for it: one post round trip.
    template <typename F>
    auto Call(F&& fn) -> std::invoke_result_t<F> {
        if (OnNetworkThread()) return fn();
        std::packaged_task<std::invoke_result_t<F>()> task(std::forward<F>(fn));
        auto result = task.get_future();
        asio::post(io_, [&task] { task(); });
        return result.get();
    }

private:
    asio::io_context io_{1};
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::thread thread_;
};

}  // namespace hollowgate::net
