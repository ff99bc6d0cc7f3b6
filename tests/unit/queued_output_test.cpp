#include "logger/queued_output.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace hollowgate::logger {
namespace {

constexpr auto kEventLimit = std::chrono::seconds(60);

// The output: keeps every batch, and while held blocks in each call as a
// reader that stops reading does.  Shared with the sink, which may outlive
// the queue.
struct Output {
    std::mutex mutex;
    std::condition_variable changed;
    bool held = true;
    int entered = 0;
    std::vector<std::string> batches;

    static QueuedOutput::Sink SinkOf(const std::shared_ptr<Output>& output) {
        return [output](std::string_view bytes) {
            std::unique_lock lock(output->mutex);
            ++output->entered;
            output->changed.notify_all();
            output->changed.wait(lock, [&] { return !output->held; });
            output->batches.emplace_back(bytes);
            output->changed.notify_all();
        };
    }
    bool WaitEntered(int calls) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kEventLimit, [&] { return entered >= calls; });
    }
    bool WaitBatches(std::size_t count) {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, kEventLimit, [&] { return batches.size() >= count; });
    }
    void Release() {
        std::lock_guard lock(mutex);
        held = false;
        changed.notify_all();
    }
    std::vector<std::string> Batches() {
        std::lock_guard lock(mutex);
        return batches;
    }
};

ClockOfDay At(int h, int m, int s) {
    return [=] { return TimeOfDay{h, m, s}; };
}

// The sink blocks on the first line; what comes meanwhile waits up to the
// bound, and the rest is dropped.  Once the sink takes the queue, one line
// after the queued ones says how many; the count starts again from there.
TEST(QueuedOutput, DropsWhatTheBoundCannotHoldAndSaysHowMany) {
    struct Case {
        const char* name;
        QueuedOutput::Limits limits;
        std::vector<std::string> messages;
        std::string written;
    };
    const Case cases[] = {
        {"three lines",
         {.lines = 3},
         {"1", "2", "3", "4", "5"},
         "[info] 01:02:03 - 1\n[info] 01:02:03 - 2\n[info] 01:02:03 - 3\n"
         "[error] 01:02:03 - 2 lines dropped: the output did not keep up\n"},
        {"one line dropped",
         {.lines = 2},
         {"1", "2", "3"},
         "[info] 01:02:03 - 1\n[info] 01:02:03 - 2\n[error] 01:02:03 - 1 line dropped: the output did not keep up\n"},
        // Lines of 20 bytes: three fit in 85, a fourth of 29 does not, and
        // a fifth that would fit is dropped too, to keep the order.
        {"85 bytes",
         {.lines = 100, .bytes = 85},
         {"1", "2", "3", "4444444444", "5"},
         "[info] 01:02:03 - 1\n[info] 01:02:03 - 2\n[info] 01:02:03 - 3\n"
         "[error] 01:02:03 - 2 lines dropped: the output did not keep up\n"},
        {"a line longer than the bound",
         {.lines = 100, .bytes = 10},
         {"1", "2"},
         "[info] 01:02:03 - 1\n[error] 01:02:03 - 1 line dropped: the output did not keep up\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto output = std::make_shared<Output>();
        QueuedOutput queue(Output::SinkOf(output), c.limits, At(1, 2, 3));
        queue.Message("info", "0");
        ASSERT_TRUE(output->WaitEntered(1));
        // None of these waits for the blocked sink.
        for (const auto& m : c.messages) queue.Message("info", m);
        output->Release();
        ASSERT_TRUE(output->WaitBatches(2));
        queue.Message("info", "after");
        ASSERT_TRUE(output->WaitBatches(3));
        EXPECT_EQ(output->Batches(), (std::vector<std::string>{"[info] 01:02:03 - 0\n", c.written, "[info] 01:02:03 - after\n"}));
    }
}

// What waited while the sink was blocked goes out in one call, at the end
// too; a message after the end goes nowhere.
TEST(QueuedOutput, EndWritesWhatIsQueuedInOneBatch) {
    auto output = std::make_shared<Output>();
    MessageCallback late;
    {
        QueuedOutput queue(Output::SinkOf(output), {}, At(23, 59, 59));
        late = queue.Callback();
        late("info", "first");
        ASSERT_TRUE(output->WaitEntered(1));
        for (int i = 0; i < 50; ++i) queue.Message("error", std::to_string(i));
        output->Release();
    }
    std::string rest;
    for (int i = 0; i < 50; ++i) rest += "[error] 23:59:59 - " + std::to_string(i) + "\n";
    EXPECT_EQ(output->Batches(), (std::vector<std::string>{"[info] 23:59:59 - first\n", rest}));
    late("info", "after the end");
    EXPECT_EQ(output->Batches().size(), 2u);
}

// A sink that never returns does not hold up the end past its bound; the
// thread left in it writes what was queued if it ever gets out.
TEST(QueuedOutput, EndLeavesASinkThatNeverReturns) {
    auto output = std::make_shared<Output>();
    MessageCallback late;
    {
        QueuedOutput queue(Output::SinkOf(output), {.drainAtEnd = std::chrono::milliseconds(50)}, At(0, 0, 0));
        late = queue.Callback();
        queue.Message("info", "stuck");
        ASSERT_TRUE(output->WaitEntered(1));
        queue.Message("info", "queued");
    }
    EXPECT_TRUE(output->Batches().empty());
    late("info", "after the end");
    output->Release();
    ASSERT_TRUE(output->WaitBatches(2));
    EXPECT_EQ(output->Batches(),
              (std::vector<std::string>{"[info] 00:00:00 - stuck\n", "[info] 00:00:00 - queued\n[info] 00:00:00 - after the end\n"}));
}

}  // namespace
}  // namespace hollowgate::logger
