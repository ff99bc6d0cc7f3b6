// What a run does: the command line's options and the sizes, counts and
// time bounds that follow from them.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace chainbench {

struct Options {
    std::string headless;
    std::string v2ray = "v2ray";
    bool quick = false;
    std::string json;
    std::vector<std::string> methods = {"chacha20-ietf-poly1305", "aes-256-gcm"};
    std::string micro;
};

// Sizes, counts and bounds of one run.
struct Plan {
    int repeats;
    std::uint64_t calibrationBytes;
    std::uint64_t minBulkBytes;
    std::uint64_t maxBulkBytes;
    double bulkSeconds;  // aimed at by the faster proxy
    std::chrono::milliseconds bulkBound;
    int setupConnections;
    std::chrono::milliseconds setupBound;
    int idleRelays;
    std::chrono::milliseconds idleBound;
    std::chrono::seconds wholeRun;
};

// A full run, or the smoke run's tiny one; `idleRelays` is as many as the
// descriptor limit allows, at most 10,000.
Plan MakePlan(bool quick, int idleRelays);

}  // namespace chainbench
