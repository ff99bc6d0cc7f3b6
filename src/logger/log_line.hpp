// The message log's line: "[level] HH:MM:SS - message", shared by the window
// and the headless driver.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace hollowgate::logger {

struct TimeOfDay {
    int hours = 0, minutes = 0, seconds = 0;
};

TimeOfDay LocalTimeOfDay(std::chrono::system_clock::time_point t = std::chrono::system_clock::now());

// Where a log takes the time of day for its lines (tests hand in a fixed one).
using ClockOfDay = std::function<TimeOfDay()>;

// The line with its one trailing line feed.  The message is taken as it is,
// line feeds included, but for bytes that are not UTF-8, which become U+FFFD:
// the panel and a terminal show UTF-8 alone.
std::string FormatLogLine(std::string_view level, std::string_view message, TimeOfDay time);

}  // namespace hollowgate::logger
