#include "net/deadline.hpp"

#include <system_error>

namespace hollowgate {

Deadline::Deadline(const asio::any_io_executor& ex, Stream& stream, std::chrono::steady_clock::duration limit) : timer_(ex, limit) {
    // A handler already queued when the limit is lifted still runs, maybe
    // after the stream is gone: it checks the shared state first.
    timer_.async_wait([state = state_, &stream](std::error_code ec) {
        if (ec || state->lifted) return;
        state->expired = true;
        stream.Close();
    });
}

void Deadline::Lift() noexcept {
    state_->lifted = true;
    // Runs in destructors; a timer that cannot be cancelled still finds
    // `lifted` set when it fires.
    try {
        timer_.cancel();
    } catch (const std::system_error&) {}
}

Error Deadline::Explain(const Error& failure) const {
    if (Expired()) return TimeoutError();
    return failure;
}

}  // namespace hollowgate
