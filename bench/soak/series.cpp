/*
 * Turns the samples and events of a soak run into the figures of its summary, and writes the
 * samples as CSV. Rss compares the median memory of an early window with that of the last stretch
 * and fits a line for the trend. It relies on the samples being in time order. The rest counts
 * failures that no down time explains and formats sizes.
 */
#include "series.hpp"

#include <algorithm>
#include <cstdio>
#include <fstream>

namespace soak {

namespace {

// Takes a copy because it sorts. An even count gives the mean of the middle two: 10, 20, 40, 80
// gives 30.
double Median(std::vector<double> v) {
    if (v.empty()) return 0;
    std::ranges::sort(v);
    auto mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2;
}

std::vector<double> RssBetween(const std::vector<Sample>& samples, double from, double to) {
    std::vector<double> out;
    for (const auto& s : samples) {
        // Both ends count, so the last sample always falls in the end window.
        if (s.seconds >= from && s.seconds <= to) out.push_back(static_cast<double>(s.rssKiB));
    }
    return out;
}

}  // namespace

RssFigures Rss(const std::vector<Sample>& samples, double duration) {
    RssFigures f;
    if (samples.empty()) return f;
    // For 3600 s the window is 120 to 180 s.
    f.baseFrom = duration / 30;
    f.baseTo = duration / 20;
    auto base = RssBetween(samples, f.baseFrom, f.baseTo);
    if (base.empty()) {
        // Too few samples for the window: the first one after its start.
        auto it = std::ranges::find_if(samples, [&](const Sample& s) { return s.seconds >= f.baseFrom; });
        // If no sample is that late, the last one stands in, so the median never sees an empty
        // list.
        base.push_back(static_cast<double>((it == samples.end() ? samples.back() : *it).rssKiB));
    }
    f.base = Median(base);
    for (const auto& s : samples) f.max = std::max(f.max, static_cast<double>(s.rssKiB));
    double last = samples.back().seconds;
    f.endSpan = std::max(duration / 60, 1.0);
    auto end = RssBetween(samples, last - f.endSpan, last);
    f.end = Median(end);
    f.drift = f.end - f.base;

    double n = 0, st = 0, sr = 0, stt = 0, str = 0;
    for (const auto& s : samples) {
        // Start-up growth would tilt the line, so the fit begins with the window.
        if (s.seconds < f.baseFrom) continue;
        auto r = static_cast<double>(s.rssKiB);
        n += 1;
        st += s.seconds;
        sr += r;
        stt += s.seconds * s.seconds;
        str += s.seconds * r;
    }
    double denom = n * stt - st * st;
    // Needs two different times to divide by; otherwise the slope stays 0. The factor turns KiB a
    // second into KiB an hour.
    if (n >= 2 && denom > 0) f.slopePerHour = (n * str - st * sr) / denom * 3600;
    return f;
}

std::size_t FailuresOutside(const std::vector<Event>& failures, const std::vector<DownTime>& downs, double grace) {
    return static_cast<std::size_t>(std::ranges::count_if(failures, [&](const Event& e) {
        // A failure counts as outside only if it fits no down time, both ends included.
        return std::ranges::none_of(downs, [&](const DownTime& d) { return e.seconds >= d.from && e.seconds <= d.to + grace; });
    }));
}

bool WriteCsv(const std::string& path, const std::vector<Sample>& samples) {
    std::ofstream out(path, std::ios::trunc);
    out << "seconds,rss_kib,fds,ok,failed,corrupt,bytes,garbage,garbage_held,server_down\n";
    for (const auto& s : samples) {
        char seconds[32];
        std::snprintf(seconds, sizeof seconds, "%.1f", s.seconds);
        out << seconds << ',' << s.rssKiB << ',' << s.fds << ',' << s.counts.ok << ',' << s.counts.failed << ',' << s.counts.corrupt << ','
            << s.counts.bytes << ',' << s.counts.garbage << ',' << s.counts.garbageHeld << ',' << s.serverDown << '\n';
    }
    return static_cast<bool>(out);
}

std::string Mib(double kib) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f MiB", kib / 1024);
    return buf;
}

std::string Gib(std::uint64_t bytes) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.2f GiB", static_cast<double>(bytes) / (1024.0 * 1024 * 1024));
    return buf;
}

}  // namespace soak
