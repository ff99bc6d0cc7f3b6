// The soak run's series: one sample every few seconds, and what the
// summary makes of them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "load.hpp"

namespace soak {

struct Sample {
    double seconds = 0;
    std::int64_t rssKiB = 0;
    int fds = 0;
    Counts counts;
    int serverDown = 0;  // 1-based index of the ss-server that is down, 0 for none
};

// A time when a server was down, and when it was back.
struct DownTime {
    double from = 0;
    double to = 0;  // the end of the run while it is still down
};

struct RssFigures {
    double baseFrom = 0, baseTo = 0;  // the window of the reference figure
    double base = 0;                  // median RSS in it, KiB
    double max = 0;                   // under load, KiB
    double end = 0;                   // median over the last 60th of the load (its last minute of an hour), KiB
    double endSpan = 0;               // seconds
    double drift = 0;                 // end - base, KiB
    double slopePerHour = 0;          // least squares over the samples after the window, KiB an hour
};

// RSS "at minute 2-3" of an hour: the window is the 30th to the 20th of the
// run, so a shorter run scales it down.
RssFigures Rss(const std::vector<Sample>& samples, double duration);

// Failures outside every down time (and `grace` seconds after each).
std::size_t FailuresOutside(const std::vector<Event>& failures, const std::vector<DownTime>& downs, double grace);

// seconds,rss_kib,fds,ok,failed,corrupt,bytes,garbage,garbage_held,server_down
bool WriteCsv(const std::string& path, const std::vector<Sample>& samples);

std::string Mib(double kib);
std::string Gib(std::uint64_t bytes);

}  // namespace soak
