#include "logger/queued_output.hpp"

#include <fmt/format.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace hollowgate::logger {

namespace {

// A burst's buffer is given back once written; an everyday one is kept.
constexpr std::size_t kKeptBatch = std::size_t{16} << 10;

std::string DroppedText(std::uint64_t count) {
    return fmt::format("{} {} dropped: the output did not keep up", count, count == 1 ? "line" : "lines");
}

}  // namespace

struct QueuedOutput::Shared {
    Shared(Sink s, Limits l, ClockOfDay c) : sink(std::move(s)), limits(l), clock(std::move(c)) {}

    void Message(std::string_view level, std::string_view message) { Push(FormatLogLine(level, message, clock())); }

    void Push(std::string_view line) {
        std::lock_guard lock(mutex);
        if (finished) return;
        // Once one line is dropped, so is every line until the writer takes
        // the queue: the note then stands where the dropped lines stood.
        const bool full = queuedLines > 0 && (queuedLines >= limits.lines || queued.size() + line.size() > limits.bytes);
        if (dropped > 0 || full) {
            ++dropped;
            return;
        }
        // The writer waits only on an empty queue.
        if (queued.empty()) wake.notify_one();
        queued.append(line);
        ++queuedLines;
    }

    void Write() {
        std::string batch;
        for (;;) {
            {
                std::unique_lock lock(mutex);
                wake.wait(lock, [this] { return !queued.empty() || ending; });
                if (queued.empty()) {
                    finished = true;
                    written.notify_all();
                    return;
                }
                batch.swap(queued);
                queuedLines = 0;
                if (dropped > 0) {
                    batch += FormatLogLine("error", DroppedText(dropped), clock());
                    dropped = 0;
                }
            }
            sink(batch);
            batch.clear();
            if (batch.capacity() > kKeptBatch) batch.shrink_to_fit();
        }
    }

    const Sink sink;
    const Limits limits;
    const ClockOfDay clock;
    std::mutex mutex;
    std::condition_variable wake;     // the writer: lines, or the end
    std::condition_variable written;  // the end: the writer is done
    std::string queued;
    std::size_t queuedLines = 0;
    std::uint64_t dropped = 0;
    bool ending = false;
    bool finished = false;
};

QueuedOutput::QueuedOutput(Sink sink, Limits limits, ClockOfDay clock)
    : shared_(std::make_shared<Shared>(std::move(sink), limits, std::move(clock))), writer_([shared = shared_] { shared->Write(); }) {}

QueuedOutput::~QueuedOutput() {
    bool done = false;
    {
        std::unique_lock lock(shared_->mutex);
        shared_->ending = true;
        shared_->wake.notify_one();
        done = shared_->written.wait_for(lock, shared_->limits.drainAtEnd, [this] { return shared_->finished; });
    }
    if (done) {
        writer_.join();
    } else {
        writer_.detach();
    }
}

void QueuedOutput::Message(std::string_view level, std::string_view message) { shared_->Message(level, message); }

MessageCallback QueuedOutput::Callback() {
    return [shared = shared_](std::string_view level, std::string_view message) { shared->Message(level, message); };
}

}  // namespace hollowgate::logger
