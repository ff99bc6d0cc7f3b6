/*
 * Checks the bounded, newest-first message log and how it tells a panel of changes. A message
 * triggers the panel's callback only if the panel has taken the log since the last notice, so a
 * burst costs one notice. The tests drive this cycle of Message, notice and TakeForPanel with a
 * fixed clock, from one thread and then from several.
 */
#include "logger/message_log.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "logger/callback_logger.hpp"
#include "logger/process_logger.hpp"

namespace hollowgate::logger {
namespace {

int Lines(const std::string& log) { return static_cast<int>(std::count(log.begin(), log.end(), '\n')); }

// Stands in for the window: counts how often it was told of a change, and
// shows the log when it takes it, as the window's thread does.
struct Panel {
    // Atomic because in the concurrent test two threads log messages at once.
    std::atomic<int> told = 0;
    // Has no lock: only one thread at a time may call Show.
    std::vector<std::string> shown;
    // The callback keeps a pointer to this Panel, so the tests declare the panel before the log
    // and it is destroyed after it.
    MessageLog::PanelUpdate Update() {
        return [this] { ++told; };
    }
    void Show(MessageLog& log) { shown.push_back(log.TakeForPanel()); }
};

MessageLog::Clock At(int h, int m, int s) {
    return [=] { return TimeOfDay{h, m, s}; };
}

TEST(MessageLog, NewestFirstCutAtTwenty) {
    Panel panel;
    MessageLog log(panel.Update(), At(14, 2, 7));
    log.Message("info", "proxy started");
    EXPECT_EQ(log.FullLog(), "[info] 14:02:07 - proxy started\n");
    EXPECT_EQ(panel.told, 1);
    panel.Show(log);
    // Taking the log for the panel does not empty it.
    EXPECT_EQ(panel.shown.back(), log.FullLog());

    for (int i = 2; i <= 5; ++i) log.Message("info", std::to_string(i));
    EXPECT_EQ(Lines(log.FullLog()), 5);
    EXPECT_TRUE(log.FullLog().starts_with("[info] 14:02:07 - 5\n[info] 14:02:07 - 4\n"));

    for (int i = 6; i <= 21; ++i) log.Message("info", std::to_string(i));
    EXPECT_EQ(Lines(log.FullLog()), 20);
    EXPECT_TRUE(log.FullLog().starts_with("[info] 14:02:07 - 21\n"));
    EXPECT_TRUE(log.FullLog().ends_with("[info] 14:02:07 - 2\n"));
    // The first message gave one notice, and message 2 another since Show had taken the log.
    // Messages 3 to 21 found that notice still pending and added none.
    EXPECT_EQ(panel.told, 2);
}

// However many messages come before the panel gets round to it, it is told
// once and then shows the newest log.
TEST(MessageLog, BurstTellsThePanelOnce) {
    Panel panel;
    MessageLog log(panel.Update(), At(1, 2, 3));
    for (int i = 0; i < 10000; ++i) log.Message("info", std::to_string(i));
    EXPECT_EQ(panel.told, 1);
    panel.Show(log);
    EXPECT_TRUE(panel.shown.back().starts_with("[info] 01:02:03 - 9999\n[info] 01:02:03 - 9998\n"));
    EXPECT_EQ(Lines(panel.shown.back()), 20);
    log.Message("info", "after");
    EXPECT_EQ(panel.told, 2);
}

TEST(MessageLog, MultiLineMessageCountsEveryLine) {
    MessageLog log(nullptr, At(0, 0, 1));
    log.Message("error", "a\nb");
    EXPECT_EQ(log.FullLog(), "[error] 00:00:01 - a\nb\n");
    // Two lines plus eighteen: "b" is the twentieth line.
    for (int i = 0; i < 18; ++i) log.Message("info", "x");
    EXPECT_EQ(Lines(log.FullLog()), 20);
    EXPECT_TRUE(log.FullLog().ends_with("\nb\n"));
    // The cut is by line, not by message: the new line pushes out "b" and leaves "- a", the first
    // half of the same message, as the oldest line.
    log.Message("info", "y");
    EXPECT_EQ(Lines(log.FullLog()), 20);
    EXPECT_TRUE(log.FullLog().ends_with("- a\n"));
    // A carriage return stays part of its line; an empty part is a line.
    MessageLog other(nullptr, At(13, 15, 0));
    other.Message("info", "c\r\n\nd");
    EXPECT_EQ(other.FullLog(), "[info] 13:15:00 - c\r\n\nd\n");
}

TEST(MessageLog, ProcessLoggerWritesBecomeErrorLines) {
    MessageLog log(nullptr, At(9, 0, 0));
    RouteProcessLoggerTo(log.Callback());
    ProcessLogger()->error("{}", "x\n");
    ProcessLogger()->error("{}", " \t ");
    EXPECT_EQ(log.FullLog(), "[error] 09:00:00 - \n[error] 09:00:00 - x\n");
    // The routed callback came from log, which ends with this test, so the process logger gets
    // another output first.
    SetProcessLoggerOutput([](std::string_view) {});
}

TEST(MessageLog, ConcurrentCallersNeverMixLines) {
    Panel panel;
    MessageLog log(panel.Update(), At(1, 2, 3));
    auto writer = [&](char c) {
        for (int i = 0; i < 500; ++i) log.Message("info", std::string(50, c));
    };
    std::atomic<bool> writing = true;
    std::thread shower([&] {
        while (writing) panel.Show(log);
    });
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    // Cleared only after both writers are done, so the shower keeps taking the log while they
    // write. It is joined before the last Show because both append to panel.shown.
    writing = false;
    shower.join();
    panel.Show(log);
    for (const auto& shown : panel.shown) {
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) {
            // Each line must be whole and from a single writer; a mixed or cut one matches neither
            // text.
            EXPECT_TRUE(line == "[info] 01:02:03 - " + std::string(50, 'a') || line == "[info] 01:02:03 - " + std::string(50, 'b')) << line;
        }
    }
    // Two writers of 500 messages make 1000, and a message gives at most one notice.
    EXPECT_LE(panel.told, 1000);
    EXPECT_EQ(panel.shown.back(), log.FullLog());
}

TEST(MessageLog, DetachedPanelIsNoLongerUpdated) {
    Panel panel;
    MessageLog log(panel.Update(), At(1, 2, 3));
    log.Message("info", "one");
    // Taking the log clears the pending notice; otherwise the second message would give none even
    // with the panel attached, and the test would prove nothing.
    panel.Show(log);
    log.DetachPanel();
    log.Message("info", "two");
    EXPECT_EQ(panel.told, 1);
}

}  // namespace
}  // namespace hollowgate::logger
