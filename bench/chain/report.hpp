// What a run found: its rows, printed as a table and written as JSON for
// scripts/plot-bench, and the figure helpers the measurements share.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kit.hpp"

namespace chainbench {

struct Row {
    std::string method;
    std::string group;  // throughput, cpu, setup, memory
    std::string label;
    std::string unit;
    bool higherBetter;
    std::optional<double> ours, peer;
    std::string note;
    // CPU rows: what a relay on this machine can't go below, the floor
    // relay's copying plus raw EVP on the same bytes.
    std::optional<double> floor = std::nullopt;
};

// The processes a bulk run watches the CPU of, in that order.
inline const std::vector<std::string> kWatchNames = {"proxy", "ss-server", "remote", "sink", "client"};

struct Report {
    std::vector<Row> rows;
    // CPU seconds per process over all bulk runs, and their wall time, per proxy.
    std::map<std::string, std::map<std::string, double>> bulkCpu;
    std::map<std::string, double> bulkWall;
    std::string peer;  // the peer's version; empty when Hollowgate ran alone
    bool quick = false;
    int idleRelays = 0;
};

// The rows as a table, then each process's share of the CPU in the bulk runs.
void PrintTable(const Report& report);
// The report as JSON; false when the file can't be written.
bool WriteJson(const std::string& path, const Report& report);

// Google Benchmark's JSON (--benchmark_out): bytes_per_second by benchmark
// name, aggregates under names such as "raw_evp_open/aes-256-gcm_median".
Result<std::map<std::string, double>> BenchRates(const std::string& text);

std::string Fixed(double v, int decimals);
// NaN for no values.
double Median(std::vector<double> v);
double Percentile(std::vector<double> v, double p);

}  // namespace chainbench
