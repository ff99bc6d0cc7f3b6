// The soak run's mixed load: lanes of clients, each a thread doing one kind
// of exchange after another through the proxy to the sink, every byte
// checked against what the other end sent.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace soak {

using Clock = std::chrono::steady_clock;

// A failed or corrupt exchange, for the summary.
struct Event {
    double seconds = 0;  // since the load started
    std::string kind;
    std::string why;
};

struct Counts {
    std::uint64_t ok = 0;
    std::uint64_t failed = 0;
    std::uint64_t corrupt = 0;
    std::uint64_t bytes = 0;        // checked bytes, both ways, failed exchanges' good prefixes too
    std::uint64_t garbage = 0;      // hostile or broken clients let go by the service
    std::uint64_t garbageHeld = 0;  // ... not let go within kGarbageBound
};

// What the lanes have done so far; any thread may read it at any time.
class Tally {
public:
    explicit Tally(Clock::time_point start) : start_(start) {}

    void Ok() { ok_.fetch_add(1, std::memory_order_relaxed); }
    void Moved(std::uint64_t bytes) { bytes_.fetch_add(bytes, std::memory_order_relaxed); }
    void Failed(const std::string& kind, const std::string& why);
    void Corrupt(const std::string& kind, const std::string& why);
    void Garbage(bool held, const std::string& why);

    Counts Snapshot() const;
    // Each failure's time (the first kMaxKept of them) and the count of each reason.
    std::vector<Event> Failures() const;
    std::vector<Event> Corruptions() const;
    std::map<std::string, std::uint64_t> Reasons() const;
    std::vector<Event> Held() const;

private:
    static constexpr std::size_t kMaxKept = 100000;
    double Since() const;

    Clock::time_point start_;
    std::atomic<std::uint64_t> ok_{0}, failed_{0}, corrupt_{0}, bytes_{0}, garbage_{0}, garbageHeld_{0};
    mutable std::mutex mutex_;
    std::vector<Event> failures_, corruptions_, held_;
    std::map<std::string, std::uint64_t> reasons_;
};

struct LoadConfig {
    std::uint16_t proxyPort = 0;
    std::uint16_t sinkPort = 0;
};

// The lanes: short downloads, echoes, a long paced download, uploads,
// half-closes, slow readers, garbage and idle clients.
class Load {
public:
    Load(LoadConfig config, Tally& tally) : config_(config), tally_(tally) {}
    ~Load() { Stop(); }
    Load(const Load&) = delete;
    Load& operator=(const Load&) = delete;

    void Start();
    // Cuts every exchange short (not counted either way) and joins the lanes;
    // each returns within its socket's stall limit.
    void Stop();

private:
    void Lane(int kind, unsigned seed);

    LoadConfig config_;
    Tally& tally_;
    std::atomic<bool> running_{false};
    std::vector<std::thread> lanes_;
};

}  // namespace soak
