// A time limit on a stream or a relay: when it passes first, its expiry
// action runs (closing a stream, so that whatever waits on it fails) and
// Expired() tells why.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <functional>
#include <memory>

#include "net/stream.hpp"

namespace hollowgate::net {

class Deadline {
public:
    using Clock = std::chrono::steady_clock;

    // Not running until Start.
    explicit Deadline(const asio::any_io_executor& ex) : timer_(ex) {}
    // Running from now: closes `stream` when `limit` passes.  The stream must
    // outlive the deadline.
    Deadline(const asio::any_io_executor& ex, Stream& stream, Clock::duration limit) : Deadline(ex) {
        Start(limit, [&stream] { stream.Close(); });
    }
    ~Deadline() { Cancel(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    // Runs `onExpiry` once `limit` has passed from now, on the executor,
    // unless cancelled first.  Does nothing when already started.  Whatever
    // `onExpiry` uses must outlive the deadline.
    void Start(Clock::duration limit, std::function<void()> onExpiry);
    // A started limit counts again from now.  One clock read and no timer
    // call, so it may run for every read of a relay.
    void Restart() {
        if (state_->started) state_->until = Clock::now() + limit_;
    }
    // The limit no longer applies; the expiry action will not run.
    void Cancel() noexcept;
    bool Expired() const { return state_->expired; }

    // The failure to report: "i/o timeout" when the limit closed the stream.
    Error FailureToReport(const Error& failure) const;

private:
    void Arm();

    // Shared with the timer's handler, which may run after the deadline is
    // gone: it looks at `cancelled` first.
    struct State {
        bool started = false;
        bool cancelled = false;
        bool expired = false;
        Clock::time_point until;
        std::function<void()> onExpiry;
    };
    asio::steady_timer timer_;
    Clock::duration limit_{};
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hollowgate::net
