// The message log: at most twenty lines, newest first, and the panel that
// shows it.  Qt-free; the window hands in how the panel is updated.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "logger/log_line.hpp"
#include "logger/message_callback.hpp"

namespace hollowgate {

inline constexpr int kLogLines = 20;

// The new log: `line` (which may hold several lines) on top of `log`, cut
// after its twentieth line feed.
std::string PushLogLine(std::string_view line, std::string_view log);

class MessageLog {
public:
    // Receives the whole log after every message, under the log's lock, in
    // the order of the messages.  Must not wait for another thread.
    using PanelUpdate = std::function<void(const std::string& fullLog)>;
    using Clock = std::function<TimeOfDay()>;

    explicit MessageLog(PanelUpdate update, Clock clock = [] { return LocalTimeOfDay(); });

    // The message callback: callable from any thread.
    void Message(std::string_view level, std::string_view message);
    MessageCallback Callback() {
        return [this](std::string_view level, std::string_view message) { Message(level, message); };
    }

    // From now on the log no longer reaches a panel (the window is gone).
    void DetachPanel();
    std::string FullLog();

private:
    std::mutex logMutex;
    std::string fullLog;
    PanelUpdate textArea;
    Clock clock_;
};

}  // namespace hollowgate
