// soak: mixed load through the whole chain for an hour (or --seconds),
// watching the program's memory and descriptors.
//
//   clients -> hollowgate-headless -> 3 ss-servers -> microsocks (user/password) -> sink
//
// All on 127.0.0.1, real peers.  One ss-server is killed and brought back on
// its port every few minutes.  Every few seconds one line: the program's RSS
// and descriptors and the exchanges so far.  At the end a summary and the
// series as CSV.  Exit status 1 on a corrupt byte, a crashed program, a
// hostile client held past its limit, descriptors that do not come back to
// where they were before the load, or a peer that failed; 130 when stopped.
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client.hpp"
#include "kit.hpp"
#include "load.hpp"
#include "series.hpp"
#include "sink.hpp"

namespace soak {
namespace {

using namespace hollowgate::testkit;  // NOLINT(google-build-using-namespace)
using namespace std::chrono_literals;

constexpr const char* kUsage =
    "usage: soak --headless PATH [--seconds N] [--interval N] [--kill-every N] [--csv FILE] [--keep]\n"
    "       soak --sink PORT\n"
    "  --headless    the hollowgate-headless binary under test\n"
    "  --seconds     how long the load runs (default 3600)\n"
    "  --interval    seconds between samples and printed lines (default 5)\n"
    "  --kill-every  seconds between ss-server kills (default: a twelfth of the run, 10 to 180)\n"
    "  --csv         write the series there\n"
    "  --keep        keep every process's log (kept anyway when the run fails)\n";

constexpr const char* kUser = "soak";
constexpr const char* kPass = "soak-pass";
// A space, a slash and a percent sign: the server line must percent-encode them.
constexpr const char* kSsPassword = "soak run/7%";
// AEAD methods and a stream one.
constexpr std::array<const char*, 3> kMethods = {"chacha20-ietf-poly1305", "aes-256-gcm", "aes-256-cfb"};
// Failures this long after a server is back still count as its doing: a
// dial that began just before.
constexpr double kGrace = 10;
// A relay one side of which has ended is let go after 60 s of quiet; the
// descriptors may take that long to come back after the load.
constexpr auto kSettleBound = 90s;

// killEvery at 0 means not given; main replaces it before the run, since the kill schedule needs a
// positive step.
struct Options {
    std::string headless;
    double seconds = 3600;
    double interval = 5;
    double killEvery = 0;
    std::string csv;
    bool keep = false;
};

// The sink is this same binary started with --sink, so the run needs its own path. The result is
// empty if the link cannot be read.
std::string SelfPath() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// One ss-server across its restarts. The port stays the same because the program's server list
// names it, child is null while the server is down, and starts numbers the log files so that a
// restart gets its own.
struct Server {
    std::string method;
    std::uint16_t port = 0;
    std::unique_ptr<Child> child;
    int starts = 0;
};

// Holds one run from start to finish; Run is meant to be called once. It starts the chain, warms
// it up, takes the reference figures, applies the load, lets the program settle, stops everything
// and judges the result.
class Soak {
public:
    explicit Soak(Options options) : options_(std::move(options)) {}
    int Run();

private:
    Result<void> StartAll();
    Result<std::unique_ptr<Child>> StartServer(Server& s, std::uint16_t port);
    Result<void> BringBack(Server& s);
    // Until the program's descriptors stop changing, within `bound`.
    int SteadyFds(std::chrono::milliseconds bound);
    Result<void> WarmUp();
    void TakeSample(double seconds);
    void PrintSummary(const RssFigures& rss, std::size_t outside) const;
    std::string LogTails() const;
    std::string Path(const std::string& leaf) const { return tmp_.Path() + "/" + leaf; }

    Options options_;
    // Declared before the children so that it is destroyed after them: their logs lie in this
    // directory.
    TempDir tmp_;
    std::unique_ptr<Child> sink_, remote_, ours_;
    std::uint16_t sinkPort_ = 0, remotePort_ = 0, port_ = 0;
    std::vector<Server> servers_;
    // -1 while all servers are up. Samples store it plus one, so that 0 means none there.
    int down_ = -1;  // index into servers_

    std::vector<Sample> samples_;
    std::vector<DownTime> downs_;
    // Made when the load starts, since its clock begins then. Null before that, so neither
    // TakeSample nor PrintSummary may run earlier.
    std::unique_ptr<Tally> tally_;
    // Taken after the warm-up; the count after the load must come back to exactly this.
    int baseFds_ = 0;
    std::int64_t baseRss_ = 0;
    int settledFds_ = 0;
    std::int64_t settledRss_ = 0;
    double settleSeconds_ = 0;
    double cpuSeconds_ = 0;  // the program's, over its whole life
    bool settled_ = false;   // the figures after the load were taken
    int minFds_ = 0, maxFds_ = 0;
    // Empty while all is well. Setting it ends the load loop, skips the settling and makes the run
    // fail.
    std::string problem_;  // a crash or a peer that failed
    int exitStatus_ = 0;   // the program's, at its stop
};

// Does not wait for the server to listen; StartListening and BringBack, its two callers, see to
// that.
Result<std::unique_ptr<Child>> Soak::StartServer(Server& s, std::uint16_t port) {
    ++s.starts;
    return std::make_unique<Child>(
        "ss-server (" + s.method + ")",
        std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(port), "-k", kSsPassword, "-m", s.method, "-t", "60"},
        Path("ss-server-" + s.method + "-" + std::to_string(s.starts) + ".log"));
}

// Builds the chain from its far end, because each later step needs ports chosen earlier: the proxy
// file names microsocks and the server list names the ss-servers, and both must be written before
// the program starts.
Result<void> Soak::StartAll() {
    if (tmp_.Path().empty()) return Fail("cannot make a temporary directory");
    auto sink = StartListening("the sink", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
        return std::make_unique<Child>("sink", std::vector<std::string>{SelfPath(), "--sink", std::to_string(port)}, Path("sink.log"));
    });
    if (!sink) return Fail(sink.error());
    // The child and the port it ended up on come back together and are stored together.
    std::tie(sink_, sinkPort_) = std::move(*sink);

    auto remote = StartListening("microsocks", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
        return std::make_unique<Child>(
            "microsocks", std::vector<std::string>{"microsocks", "-i", "127.0.0.1", "-p", std::to_string(port), "-u", kUser, "-P", kPass},
            Path("microsocks.log"));
    });
    if (!remote) return Fail(remote.error());
    std::tie(remote_, remotePort_) = std::move(*remote);

    std::string lines;
    for (const char* method : kMethods) {
        Server s;
        s.method = method;
        auto started = StartListening("ss-server (" + s.method + ")", [&](std::uint16_t port) { return StartServer(s, port); });
        if (!started) return Fail(started.error());
        // The child and port must be in s before the line below uses the port and before s is
        // moved into the list.
        std::tie(s.child, s.port) = std::move(*started);
        lines += "ss://" + s.method + ":" + PercentEncode(kSsPassword) + "@127.0.0.1:" + std::to_string(s.port) + "\n";
        servers_.push_back(std::move(s));
    }
    if (!WriteFile(Path("servers.txt"), lines)) return Fail("cannot write the server list");
    if (!WriteFile(Path("proxy.txt"), "127.0.0.1:" + std::to_string(remotePort_) + ":" + kUser + ":" + kPass + "\n")) {
        return Fail("cannot write the proxy file");
    }
    auto ours = StartListening("hollowgate-headless", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
        return std::make_unique<Child>("hollowgate",
                                       std::vector<std::string>{options_.headless, "--proxy-file", Path("proxy.txt"), "--servers",
                                                                Path("servers.txt"), "--port", std::to_string(port)},
                                       Path("hollowgate.log"));
    });
    if (!ours) return Fail(ours.error());
    std::tie(ours_, port_) = std::move(*ours);
    return {};
}

// Back on its own port, the one in the program's list.  That port may be
// someone's for a moment (an outgoing connection's), so a few tries.
Result<void> Soak::BringBack(Server& s) {
    // Each try waits up to 5 s for the port and then 1 s more, so ten tries can hold up the load
    // loop for about a minute. The lanes keep running meanwhile.
    for (int attempt = 0; attempt < 10 && !StopRequested(); ++attempt) {
        auto child = StartServer(s, s.port);
        if (!child) return Fail(child.error());
        if (WaitForPort(s.port, child->get(), 5s)) {
            // Stored only once the port answers. A child that failed to listen is dropped at the
            // end of its try, and s.child stays null.
            s.child = std::move(*child);
            return {};
        }
        std::this_thread::sleep_for(1s);
    }
    return Fail("ss-server (" + s.method + ") did not come back on port " + std::to_string(s.port));
}

int Soak::SteadyFds(std::chrono::milliseconds bound) {
    auto until = Clock::now() + bound;
    int last = FdCount(ours_->Pid());
    while (Clock::now() < until && !StopRequested()) {
        std::this_thread::sleep_for(500ms);
        int now = FdCount(ours_->Pid());
        // Two equal readings half a second apart count as steady. If the bound passes first, the
        // latest reading is returned instead.
        if (now == last) return now;
        last = now;
    }
    return last;
}

// A few exchanges through every server before the reference figures, so
// that what the program sets up once is not taken for growth.
Result<void> Soak::WarmUp() {
    for (int i = 0; i < 30; ++i) {
        // Alternates the target between an address and a name, so that both ways of dialling have
        // been used before the reference figures.
        auto s = chainbench::Dial(port_, {sinkPort_, i % 2 == 1});
        if (!s) return Fail("warm-up: " + s.error());
        if (auto r = chainbench::EchoRoundTrip(*s, static_cast<std::uint32_t>(i), true); !r) return Fail("warm-up: " + r.error());
    }
    return {};
}

// Needs the program's process and the tally. It both records the sample and prints its line.
void Soak::TakeSample(double seconds) {
    Sample s;
    s.seconds = seconds;
    s.rssKiB = RssKiB(ours_->Pid());
    s.fds = FdCount(ours_->Pid());
    s.counts = tally_->Snapshot();
    s.serverDown = down_ + 1;
    // The first sample sets both extremes; otherwise the initial 0 would remain the minimum for
    // good.
    minFds_ = samples_.empty() ? s.fds : std::min(minFds_, s.fds);
    maxFds_ = samples_.empty() ? s.fds : std::max(maxFds_, s.fds);
    samples_.push_back(s);
    std::string down = down_ < 0 ? "" : "  [ss-server " + servers_[static_cast<std::size_t>(down_)].method + " down]";
    std::printf("%6.0f s  rss %s  fds %4d  ok %8llu  failed %5llu  corrupt %llu  garbage %6llu  moved %s%s\n", seconds,
                Mib(static_cast<double>(s.rssKiB)).c_str(), s.fds, static_cast<unsigned long long>(s.counts.ok),
                static_cast<unsigned long long>(s.counts.failed), static_cast<unsigned long long>(s.counts.corrupt),
                static_cast<unsigned long long>(s.counts.garbage), Gib(s.counts.bytes).c_str(), down.c_str());
    std::fflush(stdout);
}

std::string Soak::LogTails() const {
    std::string out;
    // Null children are skipped, so this also works when StartAll stopped halfway.
    for (const Child* c : {ours_.get(), sink_.get(), remote_.get()}) {
        if (c != nullptr) out += c->LogTail(6);
    }
    for (const auto& s : servers_) {
        if (s.child) out += s.child->LogTail(4);
    }
    return out;
}

int Soak::Run() {
    std::printf("soak: clients -> hollowgate-headless -> %zu ss-servers -> microsocks (user/password) -> sink, all on 127.0.0.1\n",
                kMethods.size());
    std::printf("program: %s; %.0f s of load, a line every %.0f s, an ss-server killed every %.0f s\n", options_.headless.c_str(),
                options_.seconds, options_.interval, options_.killEvery);
    std::fflush(stdout);
    if (auto r = StartAll(); !r) {
        std::fprintf(stderr, "soak: FAILED: %s\n%s", r.error().c_str(), LogTails().c_str());
        // A stop request can itself make a step fail, so it is reported as 130 and not as a fault.
        return StopRequested() ? 130 : 1;
    }
    std::printf("ss-servers:");
    for (const auto& s : servers_) std::printf(" %s on %u", s.method.c_str(), s.port);
    std::printf("; microsocks on %u; sink on %u; hollowgate on %u\n", remotePort_, sinkPort_, port_);
    if (auto r = WarmUp(); !r) {
        std::fprintf(stderr, "soak: FAILED: %s\n%s", r.error().c_str(), LogTails().c_str());
        return StopRequested() ? 130 : 1;
    }
    // The warm-up's connections may still be closing, and a count taken too early would be too
    // high a base.
    baseFds_ = SteadyFds(10s);
    baseRss_ = RssKiB(ours_->Pid());
    std::printf("before the load: rss %s, %d descriptors\n", Mib(static_cast<double>(baseRss_)).c_str(), baseFds_);
    std::fflush(stdout);

    const auto start = Clock::now();
    auto elapsed = [&] { return std::chrono::duration<double>(Clock::now() - start).count(); };
    // The tally and elapsed share one starting point, which is what lets failure times be compared
    // with down times later.
    tally_ = std::make_unique<Tally>(start);
    // At most 15 s and at most a third of the kill interval, which leaves time to come back before
    // the next kill. With kills every 180 s that is 15 s, with every 10 s about 3.3 s.
    const double downFor = std::min(15.0, options_.killEvery / 3);
    double nextSample = options_.interval;
    double nextKill = options_.killEvery;
    double upAt = 0;
    std::size_t turn = 0;
    {
        // Scoped so that the lanes are gone before anything after the block reads the final tally.
        Load load({port_, sinkPort_}, *tally_);
        load.Start();
        while (!StopRequested() && problem_.empty()) {
            double t = elapsed();
            if (t >= options_.seconds) break;
            if (!ours_->Running()) {
                problem_ = "hollowgate-headless ended during the load";
                break;
            }
            for (Child* c : {sink_.get(), remote_.get()}) {
                if (!c->Running()) problem_ = c->Name() + " ended during the load";
            }
            for (std::size_t i = 0; i < servers_.size(); ++i) {
                // The test against down_ must come first: the server killed on purpose has no
                // child to ask.
                if (static_cast<int>(i) != down_ && !servers_[i].child->Running())
                    problem_ = servers_[i].child->Name() + " ended by itself";
            }
            if (!problem_.empty()) break;
            // Only one server is down at a time; a kill that falls due meanwhile waits until the
            // other is back.
            if (down_ < 0 && t >= nextKill) {
                // Goes round the servers in order: 0, 1, 2, 0 and so on.
                down_ = static_cast<int>(turn++ % servers_.size());
                auto& s = servers_[static_cast<std::size_t>(down_)];
                s.child->Stop(SIGKILL, 2s);
                s.child.reset();
                // The end is set to the end of the run for now, so a server that never returns
                // explains the failures up to then. The real time replaces it once the server is
                // back.
                downs_.push_back({t, options_.seconds});
                upAt = t + downFor;
                // Advanced from the schedule and not from t, so delays in the loop do not add up
                // over the run.
                nextKill += options_.killEvery;
                std::printf("%6.0f s  ss-server %s killed\n", t, s.method.c_str());
                std::fflush(stdout);
            }
            if (down_ >= 0 && t >= upAt) {
                auto& s = servers_[static_cast<std::size_t>(down_)];
                if (auto r = BringBack(s); !r) {
                    problem_ = r.error();
                    break;
                }
                // Read afresh, because BringBack may have waited for many seconds since t was
                // taken.
                downs_.back().to = elapsed();
                down_ = -1;
                std::printf("%6.0f s  ss-server %s back\n", downs_.back().to, s.method.c_str());
                std::fflush(stdout);
            }
            if (t >= nextSample) {
                TakeSample(t);
                nextSample += options_.interval;
            }
            std::this_thread::sleep_for(100ms);
        }
        // Taken while the lanes still run, so that the series ends under load and not during the
        // wind-down.
        if (problem_.empty() && !StopRequested() && ours_->Running()) TakeSample(elapsed());
        load.Stop();
    }
    const double loadSeconds = elapsed();

    if (problem_.empty() && !StopRequested()) {
        std::printf("load stopped after %.0f s; waiting up to %lld s for the descriptors to come back\n", loadSeconds,
                    static_cast<long long>(kSettleBound.count()));
        std::fflush(stdout);
        auto settleStart = Clock::now();
        auto until = settleStart + kSettleBound;
        settledFds_ = FdCount(ours_->Pid());
        // Waits only while the count is above the base. A count below it ends the wait too, but
        // fails the exact comparison further down.
        while (settledFds_ > baseFds_ && Clock::now() < until && !StopRequested()) {
            std::this_thread::sleep_for(250ms);
            settledFds_ = FdCount(ours_->Pid());
        }
        // A moment longer: a count that only passed through the base would be a lucky reading.
        std::this_thread::sleep_for(1s);
        settledFds_ = FdCount(ours_->Pid());
        settleSeconds_ = std::chrono::duration<double>(Clock::now() - settleStart).count();
        settledRss_ = RssKiB(ours_->Pid());
        if (ours_->Running()) {
            settled_ = true;
            // Read while the process is still there, before it is stopped below.
            cpuSeconds_ = CpuSeconds(ours_->Pid());
        } else {
            problem_ = "hollowgate-headless ended after the load";
        }
    }
    // Noted before the stop, so that an earlier crash is not reported as an unclean stop.
    bool wasRunning = ours_->Running();
    exitStatus_ = ours_->Stop(SIGTERM, 10s);
    if (problem_.empty() && !StopRequested() && wasRunning && exitStatus_ != 0) {
        problem_ = "hollowgate-headless did not stop cleanly (status " + std::to_string(exitStatus_) + ")";
    }
    // Has to be gathered here, since the children that give access to the logs are released next.
    std::string tails = problem_.empty() ? "" : LogTails();
    // Released from the client's end of the chain to the far end, so the program is gone before
    // its peers are.
    ours_.reset();
    servers_.clear();
    remote_.reset();
    sink_.reset();

    // A CSV that cannot be written is reported, but does not fail the run.
    if (!options_.csv.empty() && !WriteCsv(options_.csv, samples_)) std::fprintf(stderr, "soak: cannot write %s\n", options_.csv.c_str());
    auto rss = Rss(samples_, options_.seconds);
    auto outside = FailuresOutside(tally_->Failures(), downs_, kGrace);
    PrintSummary(rss, outside);

    // Checked before the faults: an interrupted run gives 130 even if something went wrong as
    // well.
    if (StopRequested()) {
        std::fprintf(stderr, "soak: stopped before the end\n");
        return 130;
    }
    auto counts = tally_->Snapshot();
    std::vector<std::string> faults;
    if (!problem_.empty()) faults.push_back(problem_);
    if (counts.corrupt > 0) faults.push_back(std::to_string(counts.corrupt) + " corrupt exchanges");
    if (counts.garbageHeld > 0) faults.push_back(std::to_string(counts.garbageHeld) + " hostile clients held past their limit");
    // Fewer descriptors than before count as a fault just as more do. Without a settled reading
    // there is nothing to compare, and the problem that prevented it is already listed.
    if (settled_ && settledFds_ != baseFds_) {
        faults.push_back("descriptors not flat: " + std::to_string(baseFds_) + " before the load, " + std::to_string(settledFds_) +
                         " after");
    }
    if (options_.keep) {
        tmp_.Keep();
        std::printf("every process's log is kept in %s\n", tmp_.Path().c_str());
    }
    // Memory drift and failures outside the down times are not among the faults: the summary shows
    // them, but they do not change the exit status.
    if (faults.empty()) return 0;
    // Keeps the logs of a failed run whether or not --keep was given.
    tmp_.Keep();
    std::fprintf(stderr, "\nsoak: FAILED:\n");
    for (auto& f : faults) std::fprintf(stderr, "  %s\n", f.c_str());
    std::fprintf(stderr, "%severy process's log is kept in %s\n", tails.c_str(), tmp_.Path().c_str());
    return 1;
}

// Only prints. It also runs after a stop or a crash, so it must cope with an empty series and with
// figures that were never taken.
void Soak::PrintSummary(const RssFigures& rss, std::size_t outside) const {
    auto c = tally_->Snapshot();
    std::printf("\nsummary\n");
    std::printf("  load               %.0f s, %zu samples, %zu ss-server kills\n", samples_.empty() ? 0.0 : samples_.back().seconds,
                samples_.size(), downs_.size());
    std::printf("  exchanges          %llu ok, %llu failed (%zu outside a server's down time + %.0f s), %llu corrupt\n",
                static_cast<unsigned long long>(c.ok), static_cast<unsigned long long>(c.failed), outside, kGrace,
                static_cast<unsigned long long>(c.corrupt));
    std::printf("  hostile clients    %llu, %llu held past their limit\n", static_cast<unsigned long long>(c.garbage),
                static_cast<unsigned long long>(c.garbageHeld));
    std::printf("  bytes checked      %s\n", Gib(c.bytes).c_str());
    if (!settled_) {
        std::printf("  after the load     not measured: %s\n", problem_.empty() ? "stopped" : problem_.c_str());
    } else {
        std::printf("  the program        %.0f CPU seconds in all\n", cpuSeconds_);
    }
    std::printf("  RSS                %s before the load; %s at %.0f-%.0f s (median); max %s; %s over the last %.0f s (median)\n",
                Mib(static_cast<double>(baseRss_)).c_str(), Mib(rss.base).c_str(), rss.baseFrom, rss.baseTo, Mib(rss.max).c_str(),
                Mib(rss.end).c_str(), rss.endSpan);
    // The drift is in KiB, so the target is 1 MiB above the early median. Shrinking memory gives a
    // negative drift and meets it.
    std::printf("  RSS drift          %+.0f KiB after %.0f s (target at most 1024: %s); trend %+.0f KiB an hour\n", rss.drift, rss.baseTo,
                rss.drift <= 1024 ? "met" : "MISSED", rss.slopePerHour);
    std::printf("  descriptors        %d before the load; %d to %d under it\n", baseFds_, minFds_, maxFds_);
    if (settled_) {
        std::printf("  after the load     %d descriptors (%.0f s later)%s; RSS %s\n", settledFds_, settleSeconds_,
                    settledFds_ == baseFds_ ? ", flat" : ", NOT FLAT", Mib(static_cast<double>(settledRss_)).c_str());
    }
    auto reasons = tally_->Reasons();
    std::vector<std::pair<std::uint64_t, std::string>> top;
    top.reserve(reasons.size());
    // The count goes first in the pair so that the sort below puts the most frequent reason on
    // top.
    for (auto& [why, n] : reasons) top.emplace_back(n, why);
    std::ranges::sort(top, std::greater{});
    if (!top.empty()) std::printf("  failures by reason (numbers as #):\n");
    // Every reason, unless something new floods the list.
    constexpr std::size_t kMaxReasons = 30;
    std::uint64_t rest = 0;
    for (std::size_t i = 0; i < top.size(); ++i) {
        if (i < kMaxReasons) {
            std::printf("    %7llu  %s\n", static_cast<unsigned long long>(top[i].first), top[i].second.c_str());
        } else {
            rest += top[i].first;
        }
    }
    // rest is above 0 only when there are more than kMaxReasons entries, so the subtraction cannot
    // wrap. With 34 reasons, 30 are listed and this line adds up the other four.
    if (rest > 0) std::printf("    %7llu  for %zu other reasons\n", static_cast<unsigned long long>(rest), top.size() - kMaxReasons);
    if (outside > 0) {
        std::printf("  failures outside the down times:\n");
        std::size_t shown = 0;
        for (const auto& e : tally_->Failures()) {
            // Must stay the same test as in FailuresOutside, or the list would not agree with the
            // count printed above it.
            bool inside = std::ranges::any_of(downs_, [&](const DownTime& d) { return e.seconds >= d.from && e.seconds <= d.to + kGrace; });
            if (inside) continue;
            std::printf("    %6.1f s  %s: %s\n", e.seconds, e.kind.c_str(), e.why.c_str());
            // Ten examples are enough here; the full number is in the exchanges line.
            if (++shown == 10) break;
        }
    }
    for (const auto& e : tally_->Corruptions()) std::printf("  CORRUPT at %.1f s  %s: %s\n", e.seconds, e.kind.c_str(), e.why.c_str());
    for (const auto& e : tally_->Held()) std::printf("  HELD at %.1f s  %s client\n", e.seconds, e.why.c_str());
    if (!options_.csv.empty()) std::printf("  series             %s\n", options_.csv.c_str());
    std::fflush(stdout);
}

// Returns 2, which keeps a wrong command line apart from a failed run, which gives 1.
int UsageError(const std::string& why) {
    std::fprintf(stderr, "soak: %s\n%s", why.c_str(), kUsage);
    return 2;
}

std::optional<double> Positive(const std::string& text) {
    try {
        std::size_t used = 0;
        double v = std::stod(text, &used);
        // The whole text must be a number: for "5x" stod reads one character of two, so it is
        // refused. Zero and negative values are refused as well, and text that is no number at all
        // makes stod throw.
        if (used == text.size() && v > 0) return v;
    } catch (const std::exception&) {}
    return std::nullopt;
}

}  // namespace
}  // namespace soak

int main(int argc, char** argv) {
    using namespace soak;
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (arg == "--keep") {
            options.keep = true;
            continue;
        }
        // Options that stand alone are handled above, so whatever gets here takes a value; an
        // unknown option at the end of the line is therefore reported as lacking one.
        if (i + 1 >= argc) return UsageError(arg + " needs a value");
        std::string value = argv[++i];
        if (arg == "--sink") {
            auto port = Positive(value);
            if (!port || *port > 65535) return UsageError("--sink needs a port");
            // With --sink the process becomes the sink and does nothing else. StartAll launches
            // this binary in that way.
            return chainbench::RunSink(static_cast<std::uint16_t>(*port));
        }
        if (arg == "--headless") {
            options.headless = value;
        } else if (arg == "--csv") {
            options.csv = value;
        } else if (arg == "--seconds" || arg == "--interval" || arg == "--kill-every") {
            auto v = Positive(value);
            if (!v) return UsageError(arg + " needs a positive number of seconds");
            (arg == "--seconds" ? options.seconds : arg == "--interval" ? options.interval : options.killEvery) = *v;
        } else {
            return UsageError("unknown argument " + arg);
        }
    }
    if (options.headless.empty()) return UsageError("--headless is missing");
    // Checked before anything starts, so that a wrong path is a usage error and not a failed run.
    if (FindProgram(options.headless).empty()) return UsageError("cannot run " + options.headless);
    for (const char* peer : {"ss-server", "microsocks"}) {
        if (FindProgram(peer).empty()) {
            std::fprintf(stderr, "soak: %s not found (scripts/install-deps installs it)\n", peer);
            return 1;
        }
    }
    // An hour would give 300 s and is held to 180; a run of 60 s would give 5 s and is raised to
    // 10.
    if (options.killEvery == 0) options.killEvery = std::clamp(options.seconds / 12, 10.0, 180.0);

    // Every relay costs descriptors in every process of the chain; children
    // inherit this limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one. It has to happen before Run starts the children,
    // because they take their limit from this process.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // The load, the settling after it and the stops, with room.
    InstallStopHandlers(std::chrono::seconds(static_cast<long long>(options.seconds) + 300));
    return Soak(options).Run();
}
