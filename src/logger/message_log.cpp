/*
 * Keeps the newest log text and signals the panel at most once per fetch. Message puts its line on
 * top and signals; TakeForPanel returns the text and rearms the signal. One mutex guards both.
 */
#include "logger/message_log.hpp"

namespace hollowgate::logger {

std::string PushLogLine(std::string_view line, std::string_view log) {
    std::string text;
    text.reserve(line.size() + log.size());
    text.append(line).append(log);
    std::size_t pos = 0;
    // Leaves pos just past the twentieth line feed; with fewer, the text returns whole. A message
    // of three lines on a full log pushes out the three oldest.
    for (int n = 0; n < kLogLines; ++n) {
        pos = text.find('\n', pos);
        if (pos == std::string::npos) return text;
        ++pos;
    }
    text.resize(pos);
    return text;
}

MessageLog::MessageLog(PanelUpdate update, Clock clock) : textArea(std::move(update)), clock_(std::move(clock)) {}

void MessageLog::Message(std::string_view level, std::string_view message) {
    std::lock_guard lock(logMutex);
    fullLog = PushLogLine(FormatLogLine(level, message, clock_()), fullLog);
    if (textArea && !updatePending_) {
        updatePending_ = true;
        textArea();
    }
}

std::string MessageLog::TakeForPanel() {
    std::lock_guard lock(logMutex);
    updatePending_ = false;
    return fullLog;
}

void MessageLog::DetachPanel() {
    // Waits out an update in progress, so none runs once this returns.
    std::lock_guard lock(logMutex);
    textArea = nullptr;
}

MessageCallback SharedCallback(std::shared_ptr<MessageLog> log) {
    return [log = std::move(log)](std::string_view level, std::string_view message) { log->Message(level, message); };
}

std::string MessageLog::FullLog() {
    std::lock_guard lock(logMutex);
    return fullLog;
}

}  // namespace hollowgate::logger
