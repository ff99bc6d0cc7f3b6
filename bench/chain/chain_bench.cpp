// chain_bench: the whole chain on loopback, Hollowgate beside v2ray.
//
//   client -> proxy under test -> ss-server -> v2ray socks (user/password) -> sink
//
// The same workloads go through both proxies in turn; the figures are
// medians over alternating repeats.  Every child dies with the driver and is
// reaped on every way out.
#include <nlohmann/json.hpp>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "client.hpp"
#include "floor.hpp"
#include "kit.hpp"
#include "plan.hpp"
#include "report.hpp"
#include "sink.hpp"

namespace chainbench {
namespace {

// Printed on stdout for --help and on stderr by UsageError. The second and third forms are the
// ones the driver starts itself with: StartShared runs this same binary again with --sink, --floor
// or --asio-floor and a port.
constexpr const char* kUsage =
    "usage: chain_bench --headless PATH [--v2ray PATH] [--quick] [--json FILE] [--methods LIST] [--micro FILE]\n"
    "       chain_bench --sink PORT\n"
    "       chain_bench --floor PORT | --asio-floor PORT\n"
    "  --headless  the hollowgate-headless binary under test\n"
    "  --v2ray     the peer (default: v2ray on PATH; without it only Hollowgate is measured)\n"
    "  --quick     tiny sizes and counts: a smoke run of a few seconds\n"
    "  --json      also write the results there, for scripts/plot-bench\n"
    "  --methods   comma-separated Shadowsocks methods\n"
    "              (default chacha20-ietf-poly1305,aes-256-gcm)\n"
    "  --micro     micro_bench's JSON output (--benchmark_out): its raw EVP rates\n"
    "              join the floor's blocking copy relay in the floor of every CPU row\n";

constexpr const char* kUser = "bench";
constexpr const char* kPass = "bench-pass";
// A space, a slash and a percent sign: the server line must percent-encode them.
constexpr const char* kSsPassword = "chain bench/42%";
// Throughput is reported in decimal megabytes while CPU cost is per binary GiB, so the two
// constants must not be swapped: 1 GiB is about 1073.7 of these MB.
constexpr double kMB = 1e6;
// The remote v2ray holds a finished connection open for a second (its
// uplinkOnly policy) and everything before it waits on that; those idle
// leftovers cost nothing, so runs wait only for what closes at once.
constexpr auto kBetweenRuns = std::chrono::milliseconds(250);
constexpr double kGiB = 1024.0 * 1024.0 * 1024.0;

// readlink writes no terminating zero, so the string is built from the returned length. A failed
// call gives an empty string, which the shared children would then get as their program path.
std::string SelfPath() {
    std::vector<char> buf(4096);
    ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size() - 1);
    return n > 0 ? std::string(buf.data(), static_cast<std::size_t>(n)) : std::string();
}

// A proxy under test, restartable so the memory figures start from a fresh process.
struct Proxy {
    // The key under which the Measure methods file this proxy's samples and later look them up for
    // the report, so it must be set before a measurement and differ between proxies.
    std::string name;
    // Builds a new child and returns it with the port it listens on. It is kept as a callable so
    // that Start can be run again later with the same settings.
    std::function<Result<Started>()> start;
    std::unique_ptr<Child> child;
    std::uint16_t port = 0;
    // Descriptors the process held right after it started, before any measured connection. Settle
    // takes a return to about this number as the sign that the last run's connections are gone.
    int baseFds = 0;

    // Stops the running process, if there is one, before launching the next, so two instances
    // never run side by side. The port and the descriptor baseline belong to one particular
    // process and are therefore renewed with it; callers must read port after Start, not keep an
    // old copy.
    Result<void> Start() {
        if (child) child->Stop();
        auto started = start();
        if (!started) return Fail(started.error());
        child = std::move(started->first);
        port = started->second;
        baseFds = FdCount(child->Pid());
        return {};
    }
};

class Bench {
public:
    Bench(Options options, Plan plan, std::string v2ray, std::string peerVersion)
        : options_(std::move(options)), plan_(plan), v2ray_(std::move(v2ray)), peerVersion_(std::move(peerVersion)) {
        // An empty peer tells the report that nothing was measured beside Hollowgate. The quick
        // flag and the planned relay count are copied here because they hold for the whole run.
        report_.peer = v2ray_.empty() ? "" : peerVersion_;
        report_.quick = options_.quick;
        report_.idleRelays = plan_.idleRelays;
    }

    int Run();

private:
    Result<void> StartShared();
    // CPU seconds per GiB of raw EVP opening (download) or sealing (upload).
    std::optional<double> EvpCost(const std::string& method, Direction direction) const;
    Result<void> RunMethod(const std::string& method);
    Result<std::unique_ptr<Child>> StartSsServer(const std::string& method, std::uint16_t& port);
    Result<Started> StartOurs(const std::string& method);
    Result<Started> StartPeer(const std::string& method);
    Result<void> MeasureSetup(const std::string& method, bool byName);
    Result<void> MeasureBulk(const std::string& method, Direction direction, int connections);
    Result<void> MeasureMemory(const std::string& method);
    // Waits, bounded, until the chain has let go of the last run's connections.
    void Settle(std::chrono::milliseconds bound);
    std::vector<Proxy*> Order(int repeat);
    // The order of the ids matters: entry 0 is the proxy itself, whose CPU time MeasureBulk
    // charges per GiB, and the rest line up with kWatchNames. The proxy, ss-server, the remote and
    // the sink must all be running when this is called.
    std::vector<int> Watch(const Proxy& p) const;
    std::string Failure(const std::string& what) const;
    std::string Path(const std::string& leaf) const { return tmp_.Path() + "/" + leaf; }

    Options options_;
    Plan plan_;
    std::string v2ray_;  // empty: Hollowgate alone
    std::string peerVersion_;
    // Holds the logs and configuration files of the children. Members are destroyed in reverse
    // order of declaration, so standing above the processes means the directory goes after them.
    TempDir tmp_;

    std::unique_ptr<Child> sink_, remote_, ss_;
    // Each port is filled in when its process starts and is then baked into the configuration of
    // the hop before it, so the chain has to be started from the sink end towards the client.
    std::uint16_t sinkPort_ = 0, remotePort_ = 0, ssPort_ = 0;
    // Maps a process id to its descriptor count while no proxy is connected. RunMethod rebuilds it
    // because every method gets a new ss-server with a new id.
    std::map<int, int> baseFds_;  // ss-server, remote, sink
    // The blocking copy relay (the floor) and the Asio one beside it.
    Proxy ours_, peer_, floor_, asioFloor_;
    std::map<std::string, double> microRates_;  // from micro_bench's JSON; empty without
    Report report_;
};

// Starts what stays up across all methods: the sink, the remote SOCKS5 proxy and the two floor
// relays. It also loads the micro rates, so a bad --micro file ends the run before any measuring
// begins. The first failure returns at once; whatever was already started stays in the members and
// is released by Run.
Result<void> Bench::StartShared() {
    if (tmp_.Path().empty()) return Fail("cannot make a temporary directory");
    // StartListening supplies the port and the callback turns it into a process; the pair that
    // comes back holds the child and the port it ended up with. The same pattern serves every
    // process of the chain.
    auto sink = StartListening("the sink", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
        return std::make_unique<Child>("sink", std::vector<std::string>{SelfPath(), "--sink", std::to_string(port)}, Path("sink.log"));
    });
    if (!sink) return Fail(sink.error());
    std::tie(sink_, sinkPort_) = std::move(*sink);

    // microsocks stands in as the remote proxy when v2ray is missing. With v2ray present it may be
    // absent, so having neither is the one case that fails here.
    auto microsocks = FindProgram("microsocks");
    if (v2ray_.empty() && microsocks.empty()) return Fail("neither v2ray nor microsocks found for the remote proxy");
    auto remote = StartListening("the remote SOCKS5 proxy", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
        if (v2ray_.empty()) {
            return std::make_unique<Child>(
                "remote microsocks",
                std::vector<std::string>{microsocks, "-i", "127.0.0.1", "-p", std::to_string(port), "-u", kUser, "-P", kPass},
                Path("remote.log"));
        }
        std::ostringstream config;
        // Its default policy: with uplinkOnly/downlinkOnly at 0 it lets go of
        // a connection sooner, but cuts off what it still has buffered.
        config << R"({"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": )"
               << port << R"(, "protocol": "socks",
   "settings": {"auth": "password", "accounts": [{"user": ")"
               << kUser << R"(", "pass": ")" << kPass << R"("}], "udp": false}}],
 "outbounds": [{"protocol": "freedom", "settings": {}}]}
)";
        if (!WriteFile(Path("remote.json"), config.str())) return Fail("cannot write remote.json");
        return std::make_unique<Child>("remote v2ray", std::vector<std::string>{v2ray_, "-config", Path("remote.json")},
                                       Path("remote.log"));
    });
    if (!remote) return Fail(remote.error());
    std::tie(remote_, remotePort_) = std::move(*remote);

    // Both relays are this binary under another flag. The start callback outlives the loop, so it
    // captures name and flag by value; they point at string literals, which live as long as the
    // program.
    for (auto [proxy, name, flag] : {std::tuple{&floor_, "floor", "--floor"}, std::tuple{&asioFloor_, "asio-floor", "--asio-floor"}}) {
        proxy->name = name;
        proxy->start = [this, name, flag] {
            return StartListening(std::string("the ") + name + " relay", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
                return std::make_unique<Child>(name, std::vector<std::string>{SelfPath(), flag, std::to_string(port)},
                                               Path(std::string(name) + ".log"));
            });
        };
        if (auto r = proxy->Start(); !r) return Fail(r.error());
    }
    if (!options_.micro.empty()) {
        auto rates = BenchRates(ReadFile(options_.micro));
        if (!rates) return Fail(options_.micro + ": " + rates.error());
        microRates_ = std::move(*rates);
    }
    return {};
}

// Turns a rate in bytes per second into seconds per GiB: 2 GiB/s becomes 0.5. A download is
// matched with the opening rate and an upload with the sealing rate, since that is the work the
// proxy does in each direction. The median entry is preferred over a plain one; a missing or
// non-positive rate gives no value instead of a division by zero.
std::optional<double> Bench::EvpCost(const std::string& method, Direction direction) const {
    const char* kind = direction == Direction::Download ? "raw_evp_open/" : "raw_evp_seal/";
    auto rate = microRates_.find(kind + method + "_median");
    if (rate == microRates_.end()) rate = microRates_.find(kind + method);
    if (rate == microRates_.end() || rate->second <= 0) return std::nullopt;
    return kGiB / rate->second;
}

// Hands the child back to the caller and writes port only on success. The port must be in ssPort_
// before StartOurs or StartPeer runs, because both write it into their configuration.
Result<std::unique_ptr<Child>> Bench::StartSsServer(const std::string& method, std::uint16_t& port) {
    auto started = StartListening("ss-server (" + method + ")", [&](std::uint16_t p) -> Result<std::unique_ptr<Child>> {
        // A long idle timeout: held relays must outlive the time it takes to open them all.
        return std::make_unique<Child>(
            "ss-server",
            std::vector<std::string>{"ss-server", "-s", "127.0.0.1", "-p", std::to_string(p), "-k", kSsPassword, "-m", method, "-t", "600"},
            Path("ss-server-" + method + ".log"));
    });
    if (!started) return Fail(started.error());
    port = started->second;
    return std::move(started->first);
}

// Hollowgate gets the same two hops as the peer: the remote SOCKS5 login on the command line and
// the Shadowsocks server in a list file. The file is rewritten on each start, which is harmless
// within one method because ssPort_ stays the same.
Result<Started> Bench::StartOurs(const std::string& method) {
    auto servers = Path("servers-" + method + ".txt");
    if (!WriteFile(servers, "ss://" + method + ":" + PercentEncode(kSsPassword) + "@127.0.0.1:" + std::to_string(ssPort_) + "\n")) {
        return Fail("cannot write the server list");
    }
    return StartListening("hollowgate-headless", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
        return std::make_unique<Child>(
            "hollowgate",
            std::vector<std::string>{options_.headless, "--proxy", "127.0.0.1:" + std::to_string(remotePort_) + ":" + kUser + ":" + kPass,
                                     "--servers", servers, "--port", std::to_string(port)},
            Path("hollowgate-" + method + ".log"));
    });
}

// The peer's two hops are two outbounds. The first listed is v2ray's default, so traffic takes the
// "remote" one, and its proxySettings make that connection travel through "ss". Swapping the two
// entries would send traffic to ss-server without the remote login. User, password and method go
// into the JSON unescaped, so they must not contain quotes or backslashes.
Result<Started> Bench::StartPeer(const std::string& method) {
    return StartListening("v2ray", [&](std::uint16_t port) -> Result<std::unique_ptr<Child>> {
        std::ostringstream config;
        config << R"({"log": {"loglevel": "warning"},
 "inbounds": [{"listen": "127.0.0.1", "port": )"
               << port << R"(, "protocol": "socks", "settings": {"auth": "noauth", "udp": false}}],
 "outbounds": [
  {"tag": "remote", "protocol": "socks",
   "settings": {"servers": [{"address": "127.0.0.1", "port": )"
               << remotePort_ << R"(, "users": [{"user": ")" << kUser << R"(", "pass": ")" << kPass << R"("}]}]},
   "proxySettings": {"tag": "ss"}},
  {"tag": "ss", "protocol": "shadowsocks",
   "settings": {"servers": [{"address": "127.0.0.1", "port": )"
               << ssPort_ << R"(, "method": ")" << method << R"(", "password": ")" << kSsPassword << R"("}]}}]}
)";
        auto path = Path("v2ray-" + method + ".json");
        if (!WriteFile(path, config.str())) return Fail("cannot write the v2ray config");
        return std::make_unique<Child>("v2ray", std::vector<std::string>{v2ray_, "-config", path}, Path("v2ray-" + method + ".log"));
    });
}

// Without v2ray there is just one proxy to run. Otherwise repeat 0 starts with Hollowgate, repeat
// 1 with the peer, and so on; calibration and memory use repeat 0 and so keep the first order.
std::vector<Proxy*> Bench::Order(int repeat) {
    if (v2ray_.empty()) return {&ours_};
    // Alternate who goes first, so neither always runs on a warmer machine.
    if (repeat % 2 == 0) return {&ours_, &peer_};
    return {&peer_, &ours_};
}

std::vector<int> Bench::Watch(const Proxy& p) const { return {p.child->Pid(), ss_->Pid(), remote_->Pid(), sink_->Pid(), 0}; }

// Appends the end of each running process's log to the message. Processes not started yet are
// skipped, so it can be called at any stage of a method.
std::string Bench::Failure(const std::string& what) const {
    std::string out = what + "\n";
    for (const Child* c : {sink_.get(), remote_.get(), ss_.get(), ours_.child.get(), peer_.child.get()}) {
        if (c != nullptr) out += c->LogTail(4);
    }
    return out;
}

// Polls every 20 ms until the descriptor counts are back near their baselines, allowing two extra:
// a process that started with 12 counts as settled at 14 but not at 15. Running out of time is not
// an error, and the caller measures anyway; a stop request ends the wait early.
void Bench::Settle(std::chrono::milliseconds bound) {
    auto until = Clock::now() + bound;
    auto settled = [&] {
        // The floor relays and both proxies stay up together, so leftovers in any of them would
        // disturb the next run, not just those in the one used last.
        for (const Proxy* p : {&ours_, &peer_, &floor_, &asioFloor_}) {
            if (p->child && FdCount(p->child->Pid()) > p->baseFds + 2) return false;
        }
        for (auto [pid, base] : baseFds_) {
            if (FdCount(pid) > base + 2) return false;
        }
        return true;
    };
    while (Clock::now() < until && !StopRequested() && !settled()) { std::this_thread::sleep_for(std::chrono::milliseconds(20)); }
}

// Measures how fast connections can be opened one after another, each making one echo through the
// chain. With byName the sink is addressed as a host name instead of an IPv4 address. Every repeat
// adds one sample per proxy, and the rows carry the medians of those samples.
Result<void> Bench::MeasureSetup(const std::string& method, bool byName) {
    Target target{sinkPort_, byName};
    std::map<std::string, std::vector<double>> rate, p50, p99;
    for (int r = 0; r < plan_.repeats; ++r) {
        for (Proxy* p : Order(r)) {
            Settle(kBetweenRuns);
            auto run = RunSetup(p->port, target, plan_.setupConnections, plan_.setupBound);
            if (!run) return Fail(Failure(p->name + ", set-up" + (byName ? " by name" : "") + ": " + run.error()));
            // Uses the number of connections actually made, since RunSetup may stop at its time
            // bound first: 500 connections in 2 s count as 250 conn/s.
            rate[p->name].push_back(run->connections / run->seconds);
            // Percentiles are taken within a run and the median across runs, so the reported p99
            // is the median of the runs' p99 values and not the p99 of all connections pooled.
            p50[p->name].push_back(Percentile(run->firstByteMs, 50));
            p99[p->name].push_back(Percentile(run->firstByteMs, 99));
            std::printf("  %-24s set-up%-9s %-10s %7.0f conn/s  first byte p50 %.3f ms  p99 %.3f ms  (%d)\n", method.c_str(),
                        byName ? " by name" : "", p->name.c_str(), rate[p->name].back(), p50[p->name].back(), p99[p->name].back(),
                        run->connections);
            std::fflush(stdout);
        }
    }
    // A proxy that was not measured has no key and yields no value, which leaves its column empty.
    // The contains check comes first because operator[] would otherwise insert an empty sample
    // list.
    auto value = [&](auto& m, const std::string& who) -> std::optional<double> {
        if (!m.contains(who)) return std::nullopt;
        return Median(m[who]);
    };
    std::string how = byName ? " (by name)" : "";
    report_.rows.push_back({method, "setup", "connections" + how, "conn/s", true, value(rate, ours_.name), value(rate, peer_.name), ""});
    report_.rows.push_back({method, "setup", "first byte p50" + how, "ms", false, value(p50, ours_.name), value(p50, peer_.name), ""});
    report_.rows.push_back({method, "setup", "first byte p99" + how, "ms", false, value(p99, ours_.name), value(p99, peer_.name), ""});
    return {};
}

// Measures throughput and CPU cost for one direction and number of connections. It first settles
// on one transfer size for everybody, then runs the proxies and both floor relays in each repeat,
// and adds one throughput row and one CPU row to the report.
Result<void> Bench::MeasureBulk(const std::string& method, Direction direction, int connections) {
    Target target{sinkPort_, false};
    const char* dirName = direction == Direction::Download ? "download" : "upload";
    auto label = std::string(dirName) + " x" + std::to_string(connections);
    // The smallest step in size: 256 KiB for each connection, so 2 MiB with 8 connections.
    const std::uint64_t unit = static_cast<std::uint64_t>(connections) * 256 * 1024;

    // A short run through each sets the size, the same for both, so the
    // faster one takes about bulkSeconds; it warms the chain up too.
    std::uint64_t size = plan_.minBulkBytes;
    // With no calibration bytes the warm-up is skipped and the size stays at the plan's minimum.
    if (plan_.calibrationBytes > 0) {
        double fastest = 0;
        for (Proxy* p : Order(0)) {
            Settle(kBetweenRuns);
            auto run = RunBulk(p->port, target, direction, connections, plan_.calibrationBytes, plan_.bulkBound, Watch(*p));
            if (!run) return Fail(Failure(p->name + ", " + label + " (warm-up): " + run.error()));
            // Taking the faster proxy means the slower one needs longer than bulkSeconds for the
            // same bytes; bulkBound is what limits it then.
            fastest = std::max(fastest, static_cast<double>(run->bytes) / run->seconds);
        }
        // At 800 MB/s and an aim of 2 s this gives 1.6 GB, which is then held within the plan's
        // limits.
        auto aimed = static_cast<std::uint64_t>(fastest * plan_.bulkSeconds);
        size = std::clamp(aimed, plan_.minBulkBytes, plan_.maxBulkBytes);
    }
    // Rounds down to whole units but never below one, so RunBulk can split the total evenly. With
    // 8 connections, 5,000,000 bytes become 4,194,304, and 1,000,000 bytes become 2,097,152.
    size = std::max(unit, size / unit * unit);

    std::map<std::string, std::vector<double>> rate, cpu;
    std::map<std::string, bool> partial;
    for (int r = 0; r < plan_.repeats; ++r) {
        auto order = Order(r);
        // The floors run in every repeat too, after the proxies, so their figures come from the
        // same stretch of time and the same transfer size as the ones they are compared with.
        order.push_back(&floor_);
        order.push_back(&asioFloor_);
        for (Proxy* p : order) {
            Settle(kBetweenRuns);
            auto run = RunBulk(p->port, target, direction, connections, size, plan_.bulkBound, Watch(*p));
            if (!run) return Fail(Failure(p->name + ", " + label + ": " + run.error()));
            double mbps = static_cast<double>(run->bytes) / run->seconds / kMB;
            // Entry 0 of Watch is the relaying process, so the cost of the other hops stays out:
            // 1.5 CPU seconds for 3 GiB gives 0.5 s/GiB. Dividing by the bytes really moved keeps
            // a run cut short comparable.
            double cpuPerGiB = run->cpu[0] / (static_cast<double>(run->bytes) / kGiB);
            rate[p->name].push_back(mbps);
            cpu[p->name].push_back(cpuPerGiB);
            // One cut run of any proxy or floor is enough to put the note on the throughput row;
            // its figures still enter the medians.
            if (!run->complete) partial[p->name] = true;
            std::string shares;
            // Adds up CPU time per process over all methods, directions and repeats, under the
            // proxy in use at the time. The printed shares are percentages of one core, so a
            // process using several threads can exceed 100.
            for (std::size_t i = 0; i < run->cpu.size(); ++i) {
                report_.bulkCpu[p->name][kWatchNames[i]] += run->cpu[i];
                shares += " " + kWatchNames[i] + " " + Fixed(100 * run->cpu[i] / run->seconds, 0);
            }
            report_.bulkWall[p->name] += run->seconds;
            std::printf("  %-24s %-15s %-10s %8.1f MB/s  %6.2f CPU s/GiB  %s in %.2f s%s  [cpu %%:%s]\n", method.c_str(), label.c_str(),
                        p->name.c_str(), mbps, cpuPerGiB, (Fixed(static_cast<double>(run->bytes) / (1 << 20), 0) + " MiB").c_str(),
                        run->seconds, run->complete ? "" : " (cut at the time bound)", shares.c_str());
            std::fflush(stdout);
        }
    }
    auto value = [&](auto& m, const std::string& who) -> std::optional<double> {
        if (!m.contains(who)) return std::nullopt;
        return Median(m[who]);
    };
    std::string note = partial.empty() ? "" : "some runs cut at the time bound";
    report_.rows.push_back({method, "throughput", label, "MB/s", true, value(rate, ours_.name), value(rate, peer_.name), note});
    auto copy = value(cpu, floor_.name);
    auto asioCopy = value(cpu, asioFloor_.name);
    auto evp = EvpCost(method, direction);
    std::string floorNote = "floor: copy " + (copy ? Fixed(*copy, 2) : std::string("-")) + " + EVP " +
                            (evp ? Fixed(*evp, 2) : std::string("- (no --micro)")) + "; Asio copy " +
                            (asioCopy ? Fixed(*asioCopy, 2) : std::string("-"));
    std::optional<double> floor;
    // The floor needs at least the copy figure; a missing EVP cost counts as zero. A copy of 0.30
    // and EVP of 0.50 give 0.80 s/GiB, while without --micro the floor is just 0.30, and the note
    // says so.
    if (copy) floor = *copy + evp.value_or(0);
    report_.rows.push_back(
        {method, "cpu", label + " CPU", "s/GiB", false, value(cpu, ours_.name), value(cpu, peer_.name), floorNote, floor});
    return {};
}

// Compares each proxy's resident memory before and while it holds many idle relays. It takes one
// reading per proxy, without repeats. Since it restarts the proxies, their ports and descriptor
// baselines change here.
Result<void> Bench::MeasureMemory(const std::string& method) {
    Target target{sinkPort_, false};
    std::map<std::string, double> before, with, perRelay;
    std::string note;
    for (Proxy* p : Order(0)) {
        // A fresh process, so the figures do not carry the bulk runs' buffers.
        if (auto r = p->Start(); !r) return Fail(Failure(r.error()));
        // A few finished connections first, so memory the proxy takes on first use is already in
        // the "before" figure and is not charged to the relays.
        auto warm = RunSetup(p->port, target, 20, std::chrono::seconds(5));
        if (!warm) return Fail(Failure(p->name + ", memory warm-up: " + warm.error()));
        Settle(std::chrono::seconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        auto rss0 = RssKiB(p->child->Pid());
        int opened = 0;
        {
            // The block limits the lifetime of the relays: every way out of it, including the
            // failure returns, closes the sockets, and on the normal path they are gone before the
            // Settle below.
            HeldRelays relays;
            relays.sockets.reserve(static_cast<std::size_t>(plan_.idleRelays));
            auto t0 = Clock::now();
            // Reaching the time bound is not a failure here, which is why the number really opened
            // is read back from the list.
            if (auto r = OpenIdle(p->port, target, plan_.idleRelays, plan_.idleBound, relays); !r) {
                return Fail(Failure(p->name + ", idle relays: " + r.error()));
            }
            opened = static_cast<int>(relays.sockets.size());
            double took = std::chrono::duration<double>(Clock::now() - t0).count();
            std::this_thread::sleep_for(std::chrono::milliseconds(500));
            // Read before CheckIdle sends anything, so the traffic of the check does not show up
            // in the idle figure.
            auto rss1 = RssKiB(p->child->Pid());
            // Tests about 50 of the relays: with 10000 the stride is 200. Below 50 the division
            // gives 0, and the lower limit of 1 makes it test every one.
            if (auto r = CheckIdle(relays, std::max<std::size_t>(1, relays.sockets.size() / 50)); !r) {
                return Fail(Failure(p->name + ", idle relays: " + r.error()));
            }
            before[p->name] = static_cast<double>(rss0) / 1024;
            with[p->name] = static_cast<double>(rss1) / 1024;
            // Growth divided by the relays that were opened: from 10,240 to 110,240 KiB with
            // 10,000 relays is 10 KiB each. The lower limit of 1 avoids dividing by zero when none
            // were opened.
            perRelay[p->name] = static_cast<double>(rss1 - rss0) / std::max(opened, 1);
            std::printf("  %-24s %-15s %-10s RSS %.1f MiB -> %.1f MiB with %d relays (opened in %.1f s), %.2f KiB each\n", method.c_str(),
                        "idle relays", p->name.c_str(), before[p->name], with[p->name], opened, took, perRelay[p->name]);
            std::fflush(stdout);
            CloseIdle(relays);
        }
        if (opened < plan_.idleRelays) { note = "only " + std::to_string(opened) + " relays opened within the time bound"; }
        // Closing them all ripples through every process; let it finish.
        Settle(std::chrono::seconds(20));
    }
    auto value = [&](auto& m, const std::string& who) -> std::optional<double> {
        if (!m.contains(who)) return std::nullopt;
        return m[who];
    };
    auto n = std::to_string(plan_.idleRelays);
    report_.rows.push_back({method, "memory", "RSS before", "MiB", false, value(before, ours_.name), value(before, peer_.name), ""});
    report_.rows.push_back(
        {method, "memory", "RSS with " + n + " idle", "MiB", false, value(with, ours_.name), value(with, peer_.name), note});
    report_.rows.push_back(
        {method, "memory", "per idle relay", "KiB", false, value(perRelay, ours_.name), value(perRelay, peer_.name), note});
    return {};
}

// Runs every measurement for one method. ss-server comes first because both proxies need its port;
// memory comes last because it replaces the proxy processes. An error returns with the processes
// still in the members, where Failure has read their logs and Run will release them.
Result<void> Bench::RunMethod(const std::string& method) {
    auto ss = StartSsServer(method, ssPort_);
    if (!ss) return Fail(Failure(ss.error()));
    ss_ = std::move(*ss);
    baseFds_.clear();
    // Must happen before the proxies start and connect, or held connections would be counted into
    // the baseline that Settle waits for.
    for (const Child* c : {ss_.get(), remote_.get(), sink_.get()}) baseFds_[c->Pid()] = FdCount(c->Pid());

    ours_.name = "hollowgate";
    ours_.start = [this, method] { return StartOurs(method); };
    if (auto r = ours_.Start(); !r) return Fail(Failure(r.error()));
    // Named even when v2ray is absent: the report rows look up this name and have to find nothing
    // under it.
    peer_.name = "v2ray";
    if (!v2ray_.empty()) {
        peer_.start = [this, method] { return StartPeer(method); };
        if (auto r = peer_.Start(); !r) return Fail(Failure(r.error()));
    }

    if (auto r = MeasureSetup(method, false); !r) return r;
    if (auto r = MeasureSetup(method, true); !r) return r;
    for (auto direction : {Direction::Download, Direction::Upload}) {
        for (int connections : {1, 8}) {
            if (auto r = MeasureBulk(method, direction, connections); !r) return r;
        }
    }
    if (auto r = MeasureMemory(method); !r) return r;

    // Only what belongs to this method is stopped; the sink, the remote and the floor relays serve
    // the next one. Resetting the pointers also makes Settle and Failure skip these two until they
    // are started again.
    for (Proxy* p : {&ours_, &peer_}) {
        if (p->child) p->child->Stop();
        p->child.reset();
    }
    ss_->Stop();
    ss_.reset();
    return {};
}

// Prints the conditions, runs the methods until one fails, then releases the processes and
// reports. The result becomes the exit code: 0 for success, 1 for a failure and 130 when the run
// was stopped.
int Bench::Run() {
    std::printf("chain: client -> proxy -> ss-server -> %s socks (user/password) -> sink, all on loopback\n",
                v2ray_.empty() ? "microsocks" : "v2ray");
    std::printf("proxy under test: hollowgate-headless (%s) beside %s\n", options_.headless.c_str(),
                v2ray_.empty() ? "nothing" : peerVersion_.c_str());
    std::printf("%u cores shared by every process; %d repeat%s per figure, alternating, median kept\n", std::thread::hardware_concurrency(),
                plan_.repeats, plan_.repeats == 1 ? "" : "s");
    if (options_.quick) std::printf("quick run: tiny sizes and counts, every byte checked; the figures mean little\n");
    std::fflush(stdout);

    std::string failure;
    if (auto r = StartShared(); !r) {
        failure = r.error();
    } else {
        for (auto& method : options_.methods) {
            if (auto m = RunMethod(method); !m) {
                failure = m.error();
                break;
            }
        }
    }
    // Stop everything before the table: the last words are the figures.
    for (Proxy* p : {&ours_, &peer_, &floor_, &asioFloor_}) p->child.reset();
    ss_.reset();
    remote_.reset();
    sink_.reset();

    // Printed after a failure too, with the rows finished up to then. An unwritable JSON file
    // decides the exit code only if nothing failed earlier; otherwise the first failure still gets
    // reported below.
    PrintTable(report_);
    if (!options_.json.empty() && !WriteJson(options_.json, report_)) {
        std::fprintf(stderr, "chain_bench: cannot write %s\n", options_.json.c_str());
        if (failure.empty()) return 1;
    }
    if (!failure.empty()) {
        // Logs are worth keeping when something broke, not when the user interrupted the run. 130
        // follows the shell convention of 128 plus the number of SIGINT, 2.
        if (!StopRequested()) tmp_.Keep();
        std::fprintf(stderr, "\nchain_bench: FAILED: %s%s", StopRequested() ? "(stopped) " : "", failure.c_str());
        if (!StopRequested()) std::fprintf(stderr, "every process's log is kept in %s\n", tmp_.Path().c_str());
        return StopRequested() ? 130 : 1;
    }
    return 0;
}

int UsageError(const std::string& why) {
    std::fprintf(stderr, "chain_bench: %s\n%s", why.c_str(), kUsage);
    return 2;
}

}  // namespace
}  // namespace chainbench

// Parses the options, checks that the needed programs exist, raises the descriptor limit, sizes
// the plan to it and hands over to Bench. Usage errors exit with 2, a missing ss-server with 1.
int main(int argc, char** argv) {
    using namespace chainbench;
    Options options;
    for (int i = 1; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "-h" || arg == "--help") {
            std::printf("%s", kUsage);
            return 0;
        }
        if (arg == "--quick") {
            options.quick = true;
            continue;
        }
        // Everything past this point takes a value, so flags without one have to be handled above
        // it. An unknown word at the very end is therefore reported as needing a value.
        if (i + 1 >= argc) return UsageError(arg + " needs a value");
        std::string value = argv[++i];
        // The child roles return from inside the loop, before the checks for --headless and
        // ss-server, which do not concern them.
        if (arg == "--sink") {
            return RunSink(static_cast<std::uint16_t>(std::stoi(value)));
        } else if (arg == "--floor") {
            return RunBlockingFloor(static_cast<std::uint16_t>(std::stoi(value)));
        } else if (arg == "--asio-floor") {
            return RunAsioFloor(static_cast<std::uint16_t>(std::stoi(value)));
        } else if (arg == "--micro") {
            options.micro = value;
        } else if (arg == "--headless") {
            options.headless = value;
        } else if (arg == "--v2ray") {
            options.v2ray = value;
        } else if (arg == "--json") {
            options.json = value;
        } else if (arg == "--methods") {
            // The list replaces the defaults instead of adding to them. Empty items are dropped,
            // so "a,,b" gives two methods, while "," gives none and is refused.
            options.methods.clear();
            std::istringstream list(value);
            for (std::string m; std::getline(list, m, ',');) {
                if (!m.empty()) options.methods.push_back(m);
            }
            if (options.methods.empty()) return UsageError("--methods is empty");
        } else {
            return UsageError("unknown argument " + arg);
        }
    }
    if (options.headless.empty()) return UsageError("--headless is missing");
    if (FindProgram(options.headless).empty()) return UsageError("cannot run " + options.headless);
    if (FindProgram("ss-server").empty()) {
        std::fprintf(stderr, "chain_bench: ss-server not found (scripts/install-deps installs it)\n");
        return 1;
    }

    // Every relay costs descriptors in every process of the chain; children
    // inherit this limit.
    rlimit files{};
    ::getrlimit(RLIMIT_NOFILE, &files);
    // Raises the soft limit to the hard one, which needs no privilege. It has to happen before
    // Bench starts its children, or they would keep the lower limit.
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
    // An unlimited setting is treated as 1,048,576. From this, 64 descriptors are set aside and
    // the rest halved, up to 10000 relays: a hard limit of 4096 gives 2016. The inner minimum
    // keeps the unsigned subtraction from wrapping when the limit is under 64.
    auto hard = files.rlim_max == RLIM_INFINITY ? 1u << 20 : static_cast<std::uint64_t>(files.rlim_max);
    // The proxy holds two descriptors per relay, plus a few of its own.
    int idle = static_cast<int>(std::min<std::uint64_t>(10000, (hard - std::min<std::uint64_t>(hard, 64)) / 2));

    auto v2ray = FindProgram(options.v2ray);
    std::string version;
    if (!v2ray.empty()) {
        auto out = CommandOutput({v2ray, "-version"});
        // Takes the first line only; without a newline, find returns npos and the whole output is
        // kept. Output that does not start with "V2Ray" is replaced by a label with the program's
        // path.
        version = out.substr(0, out.find('\n'));
        if (version.rfind("V2Ray", 0) != 0) version = "v2ray (" + v2ray + ")";
    }
    Plan plan = MakePlan(options.quick, idle);
    // Installed before Bench starts any process, so a stop request from then on is seen by the
    // loops that poll StopRequested.
    InstallStopHandlers(plan.wholeRun);

    Bench bench(options, plan, v2ray, version);
    if (v2ray.empty()) {
        std::printf("v2ray not found (%s): measuring hollowgate alone, with microsocks as the remote proxy\n", options.v2ray.c_str());
    }
    if (!options.quick && idle < 10000) {
        std::printf("idle relays: %d, not 10000: the hard descriptor limit is %llu and the proxy needs two per relay\n", idle,
                    static_cast<unsigned long long>(hard));
    }
    return bench.Run();
}
