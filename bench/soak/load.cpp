/*
 * Runs a fixed mix of client threads against a proxy and records how each exchange ended. Load
 * starts the lanes; each lane owns an Exchanges object, which dials, moves data, checks it and
 * returns an Outcome. The lane turns that outcome into a Tally entry, while byte counts and
 * protocol-breaking clients are entered from inside the exchange. The lanes share the Tally and a
 * running flag, which the exchanges poll so that Stop can join the threads soon. The Tally keeps
 * atomic counters for cheap totals and guards its event lists and reason map with a mutex.
 */
#include "load.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <expected>
#include <optional>
#include <random>
#include <utility>

#include "client.hpp"
#include "wire.hpp"

namespace soak {

namespace {

using chainbench::kChunk;
using chainbench::kHeaderSize;
using chainbench::Pattern;
using chainbench::Socket;
using namespace std::chrono_literals;

// How long a hostile or idle client may wait for the service to let it go:
// the handshake limit is 10 s, the rest is room for a busy machine.
constexpr auto kGarbageBound = 30s;

// Unscoped, so that a value passes as the plain int that Load::Lane takes; the header does not
// know this type.
enum Kind : int { ShortDownload, Echo, LongDownload, Upload, HalfClose, SlowReader, GarbageClient, IdleClient };

// One entry of the mix. Each lane is a thread, so the table below makes 3 + 1 + 1 + 2 + 1 + 2 + 1
// + 2 = 13 of them.
struct LaneCount {
    Kind kind;
    int lanes;
};

// The mix: many short exchanges, one long download at a time, a few slow
// ones, and a steady trickle of clients that break the protocol.
constexpr std::array<LaneCount, 8> kMix = {
    {{ShortDownload, 3}, {Echo, 1}, {LongDownload, 1}, {Upload, 2}, {HalfClose, 1}, {SlowReader, 2}, {GarbageClient, 1}, {IdleClient, 2}}};

// The name goes into the events and in front of each failure reason, so changing one changes how
// failures are grouped in the summary.
const char* KindName(Kind kind) {
    switch (kind) {
        case ShortDownload: return "short download";
        case Echo: return "echo";
        case LongDownload: return "long download";
        case Upload: return "upload";
        case HalfClose: return "half-close";
        case SlowReader: return "slow reader";
        case GarbageClient: return "garbage";
        case IdleClient: return "idle";
    }
    return "?";
}

// A broken exchange: cut short (expected while a server is down), corrupt
// (wrong bytes, never expected), or stopped by the run's end (not counted).
struct Broken {
    // Lane handles Cut and Corrupt by name and lets Stopped fall through uncounted; a new value
    // would go uncounted too until Lane learns of it.
    enum How { Cut, Corrupt, Stopped } how;
    std::string why;
};
using Outcome = std::expected<void, Broken>;

// These helpers return std::unexpected, which converts to Outcome, so an exchange can end with a
// plain return Cut(...).
std::unexpected<Broken> Cut(std::string why) { return std::unexpected(Broken{Broken::Cut, std::move(why)}); }
std::unexpected<Broken> Corrupt(std::string why) { return std::unexpected(Broken{Broken::Corrupt, std::move(why)}); }
std::unexpected<Broken> Stopped() { return std::unexpected(Broken{Broken::Stopped, {}}); }

// A reason without its numbers, so that alike failures count together.
std::string WithoutNumbers(const std::string& why) {
    std::string out;
    for (char c : why) {
        // The cast matters: isdigit is undefined for a negative char, which a byte above 127 can
        // be.
        if (std::isdigit(static_cast<unsigned char>(c)) != 0) {
            // A run of digits leaves a single mark: "after 4096 of 70000 bytes" becomes "after #
            // of # bytes", whatever the lengths of the numbers.
            if (out.empty() || out.back() != '#') out += '#';
        } else {
            out += c;
        }
    }
    return out;
}

// Bounds each blocking send and receive on the socket. When the limit passes, the call fails with
// EAGAIN instead of waiting on.
void SetStall(int fd, std::chrono::seconds limit) {
    timeval tv{static_cast<time_t>(limit.count()), 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

// One lane's exchanges, one after another.
class Exchanges {
public:
    // Keeps references to all but the seed, so the config, tally and flag must outlive the object.
    // Load ensures this by joining its lanes before it goes away.
    Exchanges(const LoadConfig& config, Tally& tally, const std::atomic<bool>& running, unsigned seed)
        : config_(config), tally_(tally), running_(running), rng_(seed), buf_(kChunk) {}

    // Maps a kind to its exchange and sizes. The bounds go to LogUniform, and a rate of 0 means
    // unpaced.
    Outcome Run(Kind kind) {
        switch (kind) {
            case ShortDownload: return DownloadOnce(1, 256 << 10, 0, kChunk, false);
            case Echo: return EchoOnce();
            // Paced, so that it lasts a minute or so and spans a server's kill.
            case LongDownload: return DownloadOnce(256ull << 20, 1ull << 30, 16e6, kChunk, false);
            case Upload: return UploadOnce(1 << 10, 8 << 20, false);
            // An even choice between the two directions, each with the client ending its sending
            // side early.
            case HalfClose: return rng_() % 2 == 0 ? DownloadOnce(1, 4 << 20, 0, kChunk, true) : UploadOnce(1, 4 << 20, true);
            // 1 to 4 MiB at 256,000 bytes a second takes about 4 to 16 seconds, in reads of at
            // most 4096 bytes, so the data backs up towards the sink.
            case SlowReader: return DownloadOnce(1 << 20, 4 << 20, 256e3, 4096, false);
            // Variants 0 to 5 send something wrong or leave early; 6 to 8, in the next case, fall
            // silent. Both ranges must match the switch in Garbage.
            case GarbageClient: return Garbage(static_cast<int>(rng_() % 6));
            case IdleClient: return Garbage(6 + static_cast<int>(rng_() % 3));
        }
        return {};
    }

    // Between exchanges, so that the load is steady rather than flat out.
    void Pause(Kind kind) {
        std::uint64_t ms = 0;
        switch (kind) {
            case ShortDownload:
            case Echo:
            case HalfClose: ms = rng_() % 30; break;
            case Upload: ms = rng_() % 100; break;
            case LongDownload: ms = 1000 + rng_() % 2000; break;
            case SlowReader: ms = rng_() % 500; break;
            case GarbageClient: ms = 50 + rng_() % 200; break;
            case IdleClient: ms = rng_() % 1000; break;
        }
        // A fixed deadline, slept towards in steps of at most 100 ms, so that a stop is noticed
        // within about one step.
        auto until = Clock::now() + std::chrono::milliseconds(ms);
        while (Running() && Clock::now() < until) std::this_thread::sleep_for(std::min<Clock::duration>(until - Clock::now(), 100ms));
    }

private:
    // Relaxed order is enough because the flag only says to stop; no other data is published
    // through it.
    bool Running() const { return running_.load(std::memory_order_relaxed); }

    // Draws evenly on a logarithmic scale, so that each doubling of size is equally likely. From 1
    // to 262144 about half the draws are at most 512, where an even draw would give almost only
    // large sizes. lo must be above zero, since its logarithm is taken.
    std::uint64_t LogUniform(std::uint64_t lo, std::uint64_t hi) {
        std::uniform_real_distribution<double> d(std::log(static_cast<double>(lo)), std::log(static_cast<double>(hi)));
        // The trip through log and exp can round just past an end, hence the clamp.
        return std::clamp<std::uint64_t>(static_cast<std::uint64_t>(std::llround(std::exp(d(rng_)))), lo, hi);
    }

    Outcome Dial(Socket& out) {
        // A name now and then: the remote proxy resolves it (127.0.0.1 or ::1).
        auto s = chainbench::Dial(config_.proxyPort, {config_.sinkPort, rng_() % 4 == 0});
        // A dial that fails is a cut whatever the cause, so Lane counts it as a failure and never
        // as corruption.
        if (!s) return Cut("dial: " + s.error());
        out = std::move(*s);
        return {};
    }

    // n pattern bytes from `offset`, each checked; at most `rate` bytes a
    // second when rate > 0, in reads of at most `piece`.
    Outcome ReceivePattern(int fd, std::uint64_t offset, std::uint64_t n, double rate, std::size_t piece) {
        const auto& pattern = Pattern::Get();
        const auto begin = Clock::now();
        std::uint64_t got = 0;
        while (got < n) {
            if (!Running()) return Stopped();
            // The byte at position got is due got / rate seconds after the start. At 256,000 bytes
            // a second, 1,024,000 bytes received make the next read due at 4 s. A reader that is
            // behind schedule does not sleep until it has caught up.
            if (rate > 0) {
                auto due =
                    begin + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(static_cast<double>(got) / rate));
                auto now = Clock::now();
                if (now < due) {
                    // Short sleeps, then back to the top of the loop, where the running flag is
                    // looked at again.
                    std::this_thread::sleep_for(std::min<Clock::duration>(due - now, 100ms));
                    continue;
                }
            }
            // piece must not exceed kChunk, the size of buf_, because this is the only bound on
            // the read.
            auto want = static_cast<std::size_t>(std::min<std::uint64_t>(n - got, piece));
            auto r = chainbench::RecvSome(fd, buf_.data(), want);
            if (!r) return Cut("after " + std::to_string(got) + " of " + std::to_string(n) + " bytes: " + r.error());
            if (!pattern.Matches(offset + got, {buf_.data(), static_cast<std::size_t>(*r)})) {
                // mismatch finds the place within this read and got adds the bytes before it: with
                // 4096 already checked, a difference at index 10 is reported as byte 4106.
                auto wrong = std::mismatch(buf_.data(), buf_.data() + *r, pattern.At(offset + got)).first - buf_.data();
                return Corrupt("byte " + std::to_string(got + static_cast<std::uint64_t>(wrong)) + " of " + std::to_string(n) +
                               " is not what the sink sent");
            }
            // Advanced only after the comparison, so the tally receives checked bytes alone, also
            // when the download is cut later.
            got += *r;
            tally_.Moved(*r);
        }
        return {};
    }

    // After the whole answer the sink closes: an end, never more bytes.
    static Outcome ExpectEnd(int fd) {
        // A small buffer will do, since a single byte here already makes the exchange corrupt.
        std::array<std::uint8_t, 64> extra{};
        for (;;) {
            ssize_t r = ::recv(fd, extra.data(), extra.size(), 0);
            if (r == 0) return {};
            if (r > 0) return Corrupt(std::to_string(r) + " bytes after the answer");
            if (errno == EINTR) continue;
            // The receive is a blocking one, so EAGAIN means that the socket's receive timeout ran
            // out, not that there was merely nothing to read yet.
            return Cut(std::string("waiting for the end: ") + (errno == EAGAIN ? "stalled" : std::strerror(errno)));
        }
    }

    // The sink sends n bytes from a random offset; the request and its bye
    // go in one write, and with `halfClose` the client ends its side before
    // reading the answer.
    Outcome DownloadOnce(std::uint64_t lo, std::uint64_t hi, double rate, std::size_t piece, bool halfClose) {
        Socket s;
        if (auto r = Dial(s); !r) return r;
        // A random starting point makes data from another connection, or from another place in the
        // stream, unlikely to pass as the right bytes.
        std::uint64_t offset = rng_() % Pattern::kPeriod;
        std::uint64_t n = LogUniform(lo, hi);
        std::array<std::uint8_t, 2 * kHeaderSize> request{};
        auto header = chainbench::Header(chainbench::kDownloadAt, chainbench::AtOffset(offset, n));
        auto bye = chainbench::Header(chainbench::kBye, 0);
        std::copy(header.begin(), header.end(), request.begin());
        std::copy(bye.begin(), bye.end(), request.begin() + kHeaderSize);
        if (auto r = chainbench::SendAll(s.Fd(), request.data(), request.size()); !r) return Cut("request: " + r.error());
        // Only the sending side ends. The answer must still arrive in full, which is what the
        // half-close lanes test.
        if (halfClose) ::shutdown(s.Fd(), SHUT_WR);
        if (auto r = ReceivePattern(s.Fd(), offset, n, rate, piece); !r) {
            s.Abort();
            return r;
        }
        // Reached only when all n bytes matched; the exchange still fails if the connection does
        // not end cleanly here.
        return ExpectEnd(s.Fd());
    }

    // The client sends n bytes from a random offset; the sink checks them
    // all and answers one byte.
    Outcome UploadOnce(std::uint64_t lo, std::uint64_t hi, bool halfClose) {
        Socket s;
        if (auto r = Dial(s); !r) return r;
        const auto& pattern = Pattern::Get();
        std::uint64_t offset = rng_() % Pattern::kPeriod;
        std::uint64_t n = LogUniform(lo, hi);
        auto header = chainbench::Header(chainbench::kUploadAt, chainbench::AtOffset(offset, n));
        if (auto r = chainbench::SendAll(s.Fd(), header.data(), header.size()); !r) return Cut("request: " + r.error());
        for (std::uint64_t sent = 0; sent < n;) {
            if (!Running()) {
                s.Abort();
                return Stopped();
            }
            // Sent straight from the pattern's memory, without going through buf_, so At must
            // point to at least this many contiguous bytes.
            auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(n - sent, kChunk));
            if (auto r = chainbench::SendAll(s.Fd(), pattern.At(offset + sent), piece); !r) {
                s.Abort();
                return Cut("after " + std::to_string(sent) + " of " + std::to_string(n) + " bytes: " + r.error());
            }
            sent += piece;
        }
        auto bye = chainbench::Header(chainbench::kBye, 0);
        if (auto r = chainbench::SendAll(s.Fd(), bye.data(), bye.size()); !r) return Cut("bye: " + r.error());
        if (halfClose) ::shutdown(s.Fd(), SHUT_WR);
        char ack = 0;
        if (auto r = chainbench::RecvAll(s.Fd(), &ack, 1); !r) return Cut("acknowledgement: " + r.error());
        if (ack == chainbench::kAckBad) return Corrupt("the sink received other bytes than were sent");
        // A third value is neither verdict, so it counts as corrupt too. The cast prints a byte
        // such as 200 as 200, not -56.
        if (ack != chainbench::kAckGood) return Corrupt("acknowledgement byte " + std::to_string(static_cast<unsigned char>(ack)));
        // Counted only once the sink has confirmed the whole upload. A cut upload adds nothing,
        // unlike a download, whose checked reads count as they arrive.
        tally_.Moved(n);
        return ExpectEnd(s.Fd());
    }

    // A few round trips of random bytes on one connection, the bye with the last.
    Outcome EchoOnce() {
        Socket s;
        if (auto r = Dial(s); !r) return r;
        int rounds = 1 + static_cast<int>(rng_() % 8);
        std::vector<std::uint8_t> out, in;
        for (int i = 0; i < rounds; ++i) {
            if (!Running()) {
                s.Abort();
                return Stopped();
            }
            bool last = i + 1 == rounds;
            auto n = static_cast<std::size_t>(LogUniform(1, chainbench::kMaxEcho));
            // The last round has room for a second header behind the payload. With n = 100 the
            // buffer holds 100 bytes and one header, or two headers when it is the last.
            out.resize(kHeaderSize + n + (last ? kHeaderSize : 0));
            auto header = chainbench::Header(chainbench::kEcho, n);
            std::copy(header.begin(), header.end(), out.begin());
            for (std::size_t k = 0; k < n; ++k) out[kHeaderSize + k] = static_cast<std::uint8_t>(rng_());
            if (last) {
                auto bye = chainbench::Header(chainbench::kBye, 0);
                std::copy(bye.begin(), bye.end(), out.begin() + static_cast<std::ptrdiff_t>(kHeaderSize + n));
            }
            if (auto r = chainbench::SendAll(s.Fd(), out.data(), out.size()); !r) return Cut("echo: " + r.error());
            in.resize(n);
            if (auto r = chainbench::RecvAll(s.Fd(), in.data(), n); !r) {
                s.Abort();
                return Cut("echo round " + std::to_string(i + 1) + ": " + r.error());
            }
            // Compares exactly n bytes from behind the header, so a bye at the end of out is left
            // out of it.
            if (!std::equal(in.begin(), in.end(), out.begin() + kHeaderSize)) return Corrupt("echo came back changed");
            // Twice n, because the payload went out and came back.
            tally_.Moved(2 * n);
        }
        return ExpectEnd(s.Fd());
    }

    // Clients that break the protocol, and clients that say nothing.  The
    // service must let each go: at once, or at its handshake limit.  Counted
    // apart from the exchanges; a client still held after kGarbageBound is
    // a fault of the service.
    Outcome Garbage(int variant) {
        // Indexed by variant, so the order must follow the cases of the switch below.
        static constexpr std::array<const char*, 9> kWhat = {"random bytes",
                                                             "hang-up after the version",
                                                             "hang-up inside the methods",
                                                             "hang-up inside the request",
                                                             "address type 5",
                                                             "user/password only",
                                                             "silent",
                                                             "silent after the version",
                                                             "silent inside the request"};
        const std::string what = kWhat[static_cast<std::size_t>(variant)];
        // Connects without the usual SOCKS5 handshake, because the bytes below take its place.
        auto connected = chainbench::Connect(config_.proxyPort);
        if (!connected) return Cut("connect to the service: " + connected.error());
        Socket s = std::move(*connected);
        SetStall(s.Fd(), std::chrono::duration_cast<std::chrono::seconds>(kGarbageBound));
        std::vector<std::uint8_t> bytes;
        switch (variant) {
            case 0:
                bytes.resize(1 + rng_() % 4000);
                for (auto& b : bytes) b = static_cast<std::uint8_t>(rng_());
                break;
            case 1: bytes = {5}; break;
            // Announces two methods but gives one, so the service is left waiting inside the list.
            case 2: bytes = {5, 2, 0}; break;
            // A complete greeting, then a connect request for an IPv4 address that stops after the
            // first of its four bytes.
            case 3: bytes = {5, 1, 0, 5, 1, 0, 1, 127}; break;
            // The greeting and the request go together, without waiting for the method reply.
            // SOCKS5 defines address types 1, 3 and 4, so 5 must be refused.
            case 4: bytes = {5, 1, 0, 5, 1, 0, 5, 1, 2, 3, 4, 0, 80}; break;
            // Offers method 2 alone, which is user/password.
            case 5: bytes = {5, 1, 2}; break;
            case 6: break;
            case 7: bytes = {5}; break;
            // Announces a name of 20 bytes and sends two, then stays silent.
            default: bytes = {5, 1, 0, 5, 1, 0, 3, 20, 'l', 'o'}; break;
        }
        // The service may close before it has read everything: not a failure.
        if (!bytes.empty()) (void)::send(s.Fd(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        // Variants 1 to 3 hang up at once.
        if (variant >= 1 && variant <= 3) {
            // Entered as let go: the client left by itself, so there is nothing to wait for.
            tally_.Garbage(false, what);
            return {};
        }
        auto letGo = WaitForClose(s.Fd());
        if (!letGo) return Stopped();
        // WaitForClose says whether the service closed, the tally wants to know whether it held
        // on, hence the negation. A held client is not an error in the Outcome; it shows only in
        // the tally.
        tally_.Garbage(!*letGo, what);
        return {};
    }

    // Reads and drops until the service closes (true) or kGarbageBound
    // passes (false); nothing when the run stops first.
    std::optional<bool> WaitForClose(int fd) {
        // One deadline for the whole wait. A service that keeps sending does not extend it.
        const auto until = Clock::now() + kGarbageBound;
        while (Clock::now() < until) {
            if (!Running()) return std::nullopt;
            pollfd p{fd, POLLIN, 0};
            // Waits at most 200 ms at a time so that the running flag is looked at in between.
            int ready = ::poll(&p, 1, 200);
            if (ready < 0 && errno != EINTR) return true;
            if (ready <= 0) continue;
            // Does not block even if the readiness was spurious; what arrives is dropped and the
            // loop goes on.
            ssize_t r = ::recv(fd, buf_.data(), buf_.size(), MSG_DONTWAIT);
            if (r == 0) return true;
            if (r < 0 && errno != EAGAIN && errno != EINTR) return true;  // a reset lets go too
        }
        return false;
    }

    const LoadConfig& config_;
    Tally& tally_;
    const std::atomic<bool>& running_;
    // The generator and the buffer belong to one lane, so neither needs a lock.
    std::mt19937_64 rng_;
    std::vector<std::uint8_t> buf_;
};

}  // namespace

double Tally::Since() const { return std::chrono::duration<double>(Clock::now() - start_).count(); }

// The counter and the reason map cover all failures, but the event list stops growing at kMaxKept.
// On a run with more failures than that, the list holds the earliest ones.
void Tally::Failed(const std::string& kind, const std::string& why) {
    failed_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (failures_.size() < kMaxKept) failures_.push_back({Since(), kind, why});
    ++reasons_[kind + ": " + WithoutNumbers(why)];
}

void Tally::Corrupt(const std::string& kind, const std::string& why) {
    corrupt_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (corruptions_.size() < kMaxKept) corruptions_.push_back({Since(), kind, why});
}

// garbage_ counts each such client, held or not, so garbageHeld_ is a part of it and not a
// separate group.
void Tally::Garbage(bool held, const std::string& why) {
    garbage_.fetch_add(1, std::memory_order_relaxed);
    if (!held) return;
    garbageHeld_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lock(mutex_);
    if (held_.size() < kMaxKept) held_.push_back({Since(), "garbage", why});
}

// Each counter is read by itself, so the figures may be a few exchanges apart while lanes are
// running. They are exact once Load::Stop has returned.
Counts Tally::Snapshot() const {
    Counts c;
    c.ok = ok_.load(std::memory_order_relaxed);
    c.failed = failed_.load(std::memory_order_relaxed);
    c.corrupt = corrupt_.load(std::memory_order_relaxed);
    c.bytes = bytes_.load(std::memory_order_relaxed);
    c.garbage = garbage_.load(std::memory_order_relaxed);
    c.garbageHeld = garbageHeld_.load(std::memory_order_relaxed);
    return c;
}

std::vector<Event> Tally::Failures() const {
    // The caller gets a copy made under the lock, so it can walk the list while lanes still add to
    // it.
    std::lock_guard lock(mutex_);
    return failures_;
}

std::vector<Event> Tally::Corruptions() const {
    std::lock_guard lock(mutex_);
    return corruptions_;
}

std::vector<Event> Tally::Held() const {
    std::lock_guard lock(mutex_);
    return held_;
}

std::map<std::string, std::uint64_t> Tally::Reasons() const {
    std::lock_guard lock(mutex_);
    return reasons_;
}

void Load::Start() {
    // Must come before the threads start: a lane that finds the flag false returns at once.
    running_ = true;
    // Taken from the clock, so each run draws differently; the increment below gives each lane a
    // sequence of its own.
    unsigned seed = static_cast<unsigned>(Clock::now().time_since_epoch().count());
    for (auto [kind, count] : kMix) {
        for (int i = 0; i < count; ++i) lanes_.emplace_back(&Load::Lane, this, static_cast<int>(kind), seed++);
    }
}

// May be called twice, as happens when the destructor follows an explicit stop: the second time
// there are no lanes left to join.
void Load::Stop() {
    running_ = false;
    for (auto& t : lanes_) t.join();
    lanes_.clear();
}

void Load::Lane(int kind, unsigned seed) {
    auto k = static_cast<Kind>(kind);
    Exchanges exchanges(config_, tally_, running_, seed);
    while (running_.load(std::memory_order_relaxed)) {
        auto outcome = exchanges.Run(k);
        // Garbage and idle clients enter themselves in the tally, so their success must not raise
        // the count of good exchanges. A failed connect of theirs is still counted as a failure
        // below.
        bool counted = k != GarbageClient && k != IdleClient;
        if (outcome) {
            if (counted) tally_.Ok();
        } else if (outcome.error().how == Broken::Cut) {
            tally_.Failed(KindName(k), outcome.error().why);
        } else if (outcome.error().how == Broken::Corrupt) {
            tally_.Corrupt(KindName(k), outcome.error().why);
        }
        // Pauses after failures too, which keeps a lane from redialling in a tight loop while the
        // service refuses it.
        exchanges.Pause(k);
    }
}

}  // namespace soak
