// The message log: at most twenty lines, newest first, and the panel that
// shows it.  Qt-free; the window hands in how the panel is updated.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/log_line.hpp"
#include "logger/message_callback.hpp"

namespace hollowgate::logger {

inline constexpr int kLogLines = 20;

// The new log: `line` (which may hold several lines) on top of `log`, cut
// after its twentieth line feed.
std::string PushLogLine(std::string_view line, std::string_view log);

class MessageLog {
public:
    // Tells the panel that the log has changed, under the log's lock; the
    // panel then shows TakeForPanel() when it gets round to it.  Not called
    // again until it has, so a burst of messages costs the panel one update.
    // Must not wait for another thread.
    using PanelUpdate = std::function<void()>;
    using Clock = ClockOfDay;

    explicit MessageLog(
        PanelUpdate update, Clock clock = [] { return LocalTimeOfDay(); });

    // The message callback: callable from any thread.
    void Message(std::string_view level, std::string_view message);
    // Holds `this`: only for callers the log outlives; the others take
    // SharedCallback.
    MessageCallback Callback() {
        return [this](std::string_view level, std::string_view message) { Message(level, message); };
    }

    // The log as it is now, for the panel; the next message tells it again.
    std::string TakeForPanel();
    // From now on the log no longer reaches a panel (the window is gone).
    void DetachPanel();
    std::string FullLog();

private:
    std::mutex logMutex;
    std::string fullLog;
    PanelUpdate textArea;
    bool updatePending_ = false;
    Clock clock_;
};

// A message callback that keeps the log alive as long as it is held.
MessageCallback SharedCallback(std::shared_ptr<MessageLog> log);

}  // namespace hollowgate::logger
