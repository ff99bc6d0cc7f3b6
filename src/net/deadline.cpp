#include "net/deadline.hpp"

#include <system_error>

namespace hollowgate::net {

void Deadline::Start(Clock::duration limit, std::function<void()> onExpiry) {
    if (state_->started) return;
    limit_ = limit;
    state_->started = true;
    state_->until = Clock::now() + limit;
    state_->onExpiry = std::move(onExpiry);
    Arm();
}

// Restart only moves `until`; the timer fires at the old time and is set
// again for the rest.
void Deadline::Arm() {
    timer_.expires_at(state_->until);
    timer_.async_wait([this, state = state_](std::error_code ec) {
        if (ec || state->cancelled) return;
        if (Clock::now() < state->until) return Arm();
        state->expired = true;
        state->onExpiry();
    });
}

void Deadline::Cancel() noexcept {
    state_->cancelled = true;
    // Runs in destructors; a timer that cannot be cancelled still finds
    // `cancelled` set when it fires.
    try {
        timer_.cancel();
    } catch (const std::system_error&) {}
}

Error Deadline::FailureToReport(const Error& failure) const {
    if (Expired()) return TimeoutError();
    return failure;
}

}  // namespace hollowgate::net
