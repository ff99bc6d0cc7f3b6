/*
 * Turns a finished Report into a console table and a JSON file, and supplies the small statistics
 * and formatting helpers. Missing or non-finite values are expected throughout: the table shows
 * them as "-", the JSON as null. CPU shares are worked out only on output, from the seconds and
 * wall times summed per proxy, so bulkCpu needs an entry for each key in bulkWall. BenchRates goes
 * the other way and reads rates out of benchmark JSON.
 */
#include "report.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <thread>

namespace chainbench {

namespace {

nlohmann::json JsonNumber(const std::optional<double>& v) {
    // JSON has no notation for NaN or infinity, so they become null just like an absent value.
    if (!v || !std::isfinite(*v)) return nullptr;
    return *v;
}

}  // namespace

std::string Fixed(double v, int decimals) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    return buf;
}

// Takes its own copy because it sorts. An even count averages the middle pair: {4, 1, 3, 2} sorts
// to 1, 2, 3, 4 and gives (2 + 3) / 2 = 2.5.
double Median(std::vector<double> v) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    auto n = v.size();
    return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double Percentile(std::vector<double> v, double p) {
    if (v.empty()) return std::nan("");
    std::sort(v.begin(), v.end());
    // Nearest rank, without interpolation: for 10 values and p = 95, ceil(9.5) = 10 picks the
    // largest. The clamp below turns the rank 0 of p = 0 into 1, the smallest value, and keeps the
    // index inside the vector.
    auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
    return v[std::clamp<std::size_t>(rank, 1, v.size()) - 1];
}

void PrintTable(const Report& report) {
    std::printf("\n%-24s %-26s %-7s %-7s %12s %12s %8s %8s %8s\n", "method", "measurement", "unit", "better", "hollowgate",
                report.peer.empty() ? "(no v2ray)" : "v2ray", "ratio", "floor", "/floor");
    auto cell = [](const std::optional<double>& v, int decimals) {
        return v && std::isfinite(*v) ? Fixed(*v, decimals) : std::string("-");
    };
    for (const auto& r : report.rows) {
        int decimals = r.unit == "ms" ? 3 : (r.unit == "s/GiB" || r.unit == "KiB" || r.unit == "MiB") ? 2 : 1;
        if (r.unit == "conn/s") decimals = 0;
        // The ratio of two cells, or "-" when either is missing or not finite or the divisor is
        // zero; 1.5 over 2 prints as 0.75.
        auto over = [](const std::optional<double>& a, const std::optional<double>& b) {
            if (a && b && *b != 0 && std::isfinite(*a) && std::isfinite(*b)) return Fixed(*a / *b, 2);
            return std::string("-");
        };
        // The strings made here are temporaries that last until the printf call is done, so their
        // c_str() pointers stay valid for it.
        std::printf("%-24s %-26s %-7s %-7s %12s %12s %8s %8s %8s%s\n", r.method.c_str(), r.label.c_str(), r.unit.c_str(),
                    r.higherBetter ? "higher" : "lower", cell(r.ours, decimals).c_str(), cell(r.peer, decimals).c_str(),
                    over(r.ours, r.peer).c_str(), cell(r.floor, decimals).c_str(), over(r.ours, r.floor).c_str(),
                    r.note.empty() ? "" : ("  " + r.note).c_str());
    }
    std::printf("ratio = hollowgate / v2ray; MB = 10^6 bytes; CPU s/GiB counts the proxy process alone.\n");
    std::printf(
        "floor = a blocking copy relay's CPU (one read and one write per 256 KiB, no reactor, no crypto,\n"
        "        same bytes, same run) plus raw EVP's on them (micro_bench); /floor = hollowgate / floor.\n"
        "        The note beside it gives the same copying through one Asio thread (a reactor's waits).\n");

    if (!report.bulkWall.empty()) {
        std::printf("\nCPU use during the bulk runs, %% of one core (2 cores = 200%%):\n%-12s", "proxy");
        for (auto& n : kWatchNames) std::printf(" %10s", n.c_str());
        std::printf("\n");
        for (auto& [who, wall] : report.bulkWall) {
            std::printf("%-12s", who.c_str());
            for (auto& n : kWatchNames) {
                // at() throws if this proxy has wall time but no CPU map. A process missing from
                // that map prints as 0, and 3 CPU seconds over 2 seconds of wall time print as
                // 150.
                auto it = report.bulkCpu.at(who).find(n);
                std::printf(" %10.0f", it == report.bulkCpu.at(who).end() ? 0.0 : 100 * it->second / wall);
            }
            std::printf("\n");
        }
    }
}

bool WriteJson(const std::string& path, const Report& report) {
    nlohmann::json rows = nlohmann::json::array();
    for (const auto& r : report.rows) {
        rows.push_back({{"method", r.method},
                        {"group", r.group},
                        {"label", r.label},
                        {"unit", r.unit},
                        {"better", r.higherBetter ? "higher" : "lower"},
                        {"hollowgate", JsonNumber(r.ours)},
                        {"v2ray", JsonNumber(r.peer)},
                        {"floor", JsonNumber(r.floor)},
                        {"note", r.note}});
    }
    nlohmann::json cpu = nlohmann::json::object();
    for (const auto& [who, wall] : report.bulkWall) {
        for (const auto& [n, secs] : report.bulkCpu.at(who)) cpu[who][n] = JsonNumber(100 * secs / wall);
    }
    const nlohmann::json j = {
        {"peer", report.peer}, {"quick", report.quick},  {"cores", std::thread::hardware_concurrency()}, {"idle_relays", report.idleRelays},
        {"rows", rows},        {"bulk_cpu_percent", cpu}};
    return WriteFile(path, j.dump(2) + "\n");
}

Result<std::map<std::string, double>> BenchRates(const std::string& text) {
    // The last argument turns exceptions off: malformed text yields a discarded value, which the
    // next line reports as a failure.
    auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.contains("benchmarks")) return Fail("not Google Benchmark's JSON");
    std::map<std::string, double> rates;
    for (const auto& b : json["benchmarks"]) {
        // Entries without a byte rate are skipped, and a repeated name keeps its last rate.
        if (b.contains("name") && b.contains("bytes_per_second")) rates[b["name"].get<std::string>()] = b["bytes_per_second"].get<double>();
    }
    return rates;
}

}  // namespace chainbench
