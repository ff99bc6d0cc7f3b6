// A time limit on a stream: when it passes first, the stream is closed so
// that whatever waits on it fails, and Expired() tells why.
#pragma once

#include <asio/steady_timer.hpp>

#include <chrono>
#include <memory>

#include "net/stream.hpp"

namespace hollowgate {

class Deadline {
public:
    Deadline(const asio::any_io_executor& ex, Stream& stream, std::chrono::steady_clock::duration limit);
    ~Deadline() { Lift(); }
    Deadline(const Deadline&) = delete;
    Deadline& operator=(const Deadline&) = delete;

    void Lift() noexcept;
    bool Expired() const { return state_->expired; }

    // The failure to report: "i/o timeout" when the limit closed the stream.
    Error Explain(const Error& failure) const;

private:
    asio::steady_timer timer_;
    struct State {
        bool expired = false;
        bool lifted = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace hollowgate
