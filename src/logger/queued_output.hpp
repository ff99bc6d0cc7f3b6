// The message log's lines for an output that may block (standard output, a
// console, a file): a thread of its own writes them, so whoever logs (the
// network thread) never waits for the reader.  What waits for the output is
// bounded; when it is full, lines are dropped and counted, and once there is
// room again one line says how many.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "logger/log_line.hpp"
#include "logger/message_callback.hpp"

namespace hollowgate::logger {

// What may wait for the sink, beside the batch it is writing: a burst of a
// thousand lines while a terminal takes the last batch.  A line alone is
// taken whatever its size.
struct QueuedOutputLimits {
    std::size_t lines = 1024;
    std::size_t bytes = std::size_t{64} << 10;
    // How long the end waits for what is queued to be written.
    std::chrono::milliseconds drainAtEnd{2000};
};

class QueuedOutput {
public:
    // Writes one batch of whole lines, each with its line feed: one call for
    // all that waited.  May block; never throws.  It may outlive the
    // QueuedOutput (see its end), so it holds nothing its owner ends.
    using Sink = std::function<void(std::string_view bytes)>;

    using Limits = QueuedOutputLimits;

    explicit QueuedOutput(
        Sink sink, Limits limits = {}, ClockOfDay clock = [] { return LocalTimeOfDay(); });
    // Writes what is queued, waiting at most `drainAtEnd`.  A sink still
    // blocked then is left to the writing thread, which ends with the process.
    ~QueuedOutput();
    QueuedOutput(const QueuedOutput&) = delete;
    QueuedOutput& operator=(const QueuedOutput&) = delete;

    // The message callback: callable from any thread; takes the line's time
    // of day now and never waits for the sink.
    void Message(std::string_view level, std::string_view message);
    // Holds the queue, not `this`: a message that comes after the end is lost
    // and harms nothing.
    MessageCallback Callback();

private:
    struct Shared;
    std::shared_ptr<Shared> shared_;
    std::thread writer_;
};

}  // namespace hollowgate::logger
