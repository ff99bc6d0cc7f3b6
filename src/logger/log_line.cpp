/*
 * Turns a level, a message and a time of day into one line of log text.
 */
#include "logger/log_line.hpp"

#include <fmt/format.h>

#include <ctime>

#include "text/utf8.hpp"

namespace hollowgate::logger {

TimeOfDay LocalTimeOfDay(std::chrono::system_clock::time_point t) {
    std::time_t secs = std::chrono::system_clock::to_time_t(t);
    std::tm local{};
#if defined(_WIN32)
    // Windows takes the result first, POSIX the time first; both fill the caller's struct, so
    // threads share no buffer.
    localtime_s(&local, &secs);
#else
    localtime_r(&secs, &local);
#endif
    return {local.tm_hour, local.tm_min, local.tm_sec};
}

std::string FormatLogLine(std::string_view level, std::string_view message, TimeOfDay time) {
    return fmt::format("[{}] {:02}:{:02}:{:02} - {}\n", level, time.hours, time.minutes, time.seconds, text::ValidUtf8(message));
}

}  // namespace hollowgate::logger
