/*
 * Plays the client's end of the chain: it opens SOCKS5 connections through a proxy on loopback and
 * exchanges framed echo, download and upload requests with the sink behind it. Dial builds on
 * Connect and the send and receive helpers, and the run functions build on Dial. Bulk transfers
 * and idle relays use several threads, joined before the function returns; a thread's error is
 * stored and turned into the result afterwards. Held relays are opened first, then checked, then
 * closed, through the same HeldRelays.
 */
#include "client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <latch>
#include <mutex>
#include <thread>
#include <utility>

#include "wire.hpp"

namespace chainbench {

namespace {

// A stalled chain fails the transfer instead of hanging the run.
constexpr int kStallSeconds = 15;

// Reads errno, so it must be called right after the failing call, before anything else can
// overwrite it.
std::string Errno(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

}  // namespace

// Repeats send until all n bytes are taken, since one call may accept fewer. MSG_NOSIGNAL turns a
// closed peer into an error instead of a SIGPIPE that would end the process. On these blocking
// sockets EAGAIN means that the send timeout set in Connect ran out, hence "stalled".
Result<void> SendAll(int fd, const void* data, std::size_t n) {
    auto* p = static_cast<const std::uint8_t*>(data);
    while (n > 0) {
        ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) return Fail(errno == EAGAIN ? std::string("send: stalled") : Errno("send"));
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return {};
}

// Returns between 1 and n bytes. n must not be zero: recv would then return 0, which is read here
// as the peer having closed.
Result<std::size_t> RecvSome(int fd, void* data, std::size_t n) {
    for (;;) {
        ssize_t r = ::recv(fd, data, n, 0);
        if (r > 0) return static_cast<std::size_t>(r);
        if (r == 0) return Fail("connection closed early");
        if (errno == EINTR) continue;
        return Fail(errno == EAGAIN ? std::string("recv: stalled") : Errno("recv"));
    }
}

// Asking for zero bytes succeeds without touching the socket; EchoRoundTrip relies on that when
// its first read already brought the whole answer.
Result<void> RecvAll(int fd, void* data, std::size_t n) {
    auto* p = static_cast<std::uint8_t*>(data);
    while (n > 0) {
        auto r = RecvSome(fd, p, n);
        if (!r) return Fail(r.error());
        p += *r;
        n -= *r;
    }
    return {};
}

// Closes the descriptor it held and takes over the other's, leaving -1 there so that it is closed
// once. The self-check keeps a socket assigned to itself from closing its own descriptor.
Socket& Socket::operator=(Socket&& other) noexcept {
    if (this != &other) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
}

void Socket::Abort() {
    if (fd_ < 0) return;
    // Lingering switched on with zero seconds makes close drop unsent data and send a reset
    // instead of ending the connection in order. RunBulk uses it for transfers cut at the time
    // bound, where nobody wants the rest.
    linger reset{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
    ::close(std::exchange(fd_, -1));
}

Socket::~Socket() {
    if (fd_ >= 0) ::close(fd_);
}

Result<Socket> Connect(std::uint16_t port) {
    Socket s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (s.Fd() < 0) return Fail(Errno("socket"));
    // The timeouts limit each single send or receive, not the whole transfer, so a slow but moving
    // connection never trips them.
    timeval stall{kStallSeconds, 0};
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_RCVTIMEO, &stall, sizeof stall);
    ::setsockopt(s.Fd(), SOL_SOCKET, SO_SNDTIMEO, &stall, sizeof stall);
    // Lets small messages such as the echo and the bye leave at once instead of waiting for
    // earlier data to be acknowledged.
    int one = 1;
    ::setsockopt(s.Fd(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);

    sockaddr_in proxy{};
    proxy.sin_family = AF_INET;
    proxy.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    proxy.sin_port = htons(port);
    while (::connect(s.Fd(), reinterpret_cast<sockaddr*>(&proxy), sizeof proxy) != 0) {
        if (errno != EINTR) return Fail(Errno("connect to the proxy"));
    }
    return s;
}

// Does a SOCKS5 CONNECT without a login and returns the socket with the proxy's reply fully read,
// so the next byte received comes from the sink. The steps wait for each other: the request goes
// out only after the greeting is answered.
Result<Socket> Dial(std::uint16_t proxyPort, const Target& target) {
    auto connected = Connect(proxyPort);
    if (!connected) return Fail(connected.error());
    Socket s = std::move(*connected);

    // Version 5, one method offered, and that one is 0, no authentication.
    const std::uint8_t greeting[] = {5, 1, 0};
    if (auto r = SendAll(s.Fd(), greeting, sizeof greeting); !r) return Fail(r.error());
    std::array<std::uint8_t, 2> method{};
    if (auto r = RecvAll(s.Fd(), method.data(), method.size()); !r) return Fail("SOCKS5 greeting: " + r.error());
    if (method[0] != 5 || method[1] != 0) return Fail("the proxy wants a login");

    std::array<std::uint8_t, 3 + 1 + 1 + 255 + 2> request = {5, 1, 0};
    std::size_t size = 3;
    if (target.byName) {
        static constexpr std::string_view kName = "localhost";
        request[size++] = 3;
        request[size++] = static_cast<std::uint8_t>(kName.size());
        for (char c : kName) request[size++] = static_cast<std::uint8_t>(c);
    } else {
        for (std::uint8_t b : {1, 127, 0, 0, 1}) request[size++] = b;
    }
    // The port goes high byte first: 8080 is 0x1F90 and is sent as 0x1F, 0x90.
    request[size++] = static_cast<std::uint8_t>(target.port >> 8);
    request[size++] = static_cast<std::uint8_t>(target.port & 0xFF);
    if (auto r = SendAll(s.Fd(), request.data(), size); !r) return Fail(r.error());

    std::array<std::uint8_t, 4> reply{};
    if (auto r = RecvAll(s.Fd(), reply.data(), reply.size()); !r) return Fail("SOCKS5 CONNECT: " + r.error());
    if (reply[0] != 5 || reply[1] != 0) return Fail("SOCKS5 CONNECT failed with reply " + std::to_string(reply[1]));
    // The bound address is read only to get it out of the way, and its length depends on the type:
    // 6 bytes for IPv4 and 18 for IPv6, port included. A name takes its length byte plus 2, at
    // most 257, which is exactly the size of the buffer below.
    std::size_t rest = 0;
    if (reply[3] == 1) {
        rest = 4 + 2;
    } else if (reply[3] == 4) {
        rest = 16 + 2;
    } else if (reply[3] == 3) {
        std::uint8_t len = 0;
        if (auto r = RecvAll(s.Fd(), &len, 1); !r) return Fail("SOCKS5 CONNECT: " + r.error());
        rest = len + 2u;
    } else {
        return Fail("SOCKS5 CONNECT reply with address type " + std::to_string(reply[3]));
    }
    std::array<std::uint8_t, 257> bound{};
    if (auto r = RecvAll(s.Fd(), bound.data(), rest); !r) return Fail("SOCKS5 CONNECT: " + r.error());
    return s;
}

// Sends 32 bytes and checks that the same bytes return. With last set, the closing message follows
// in the same write and the relay ends after this; otherwise it stays usable for another round.
// firstByte may be null.
Result<void> EchoRoundTrip(const Socket& s, std::uint32_t seed, bool last, Clock::time_point* firstByte) {
    constexpr std::size_t kSize = 32;
    std::array<std::uint8_t, kHeaderSize + kSize + kHeaderSize> out{};
    auto header = Header(kEcho, kSize);
    std::copy(header.begin(), header.end(), out.begin());
    // The payload follows from the seed, so an answer to a different seed would normally be
    // noticed: seed 1 starts with 0xB1, 0xD8. The shift stays below 24, within the width of the
    // 32-bit product.
    for (std::size_t i = 0; i < kSize; ++i) out[kHeaderSize + i] = static_cast<std::uint8_t>(seed * 2654435761u >> (i % 24));
    auto bye = Header(kBye, 0);
    std::copy(bye.begin(), bye.end(), out.begin() + kHeaderSize + kSize);
    // One write either way: the bye rides with the request.
    if (auto r = SendAll(s.Fd(), out.data(), last ? out.size() : out.size() - kHeaderSize); !r) return Fail("echo: " + r.error());
    std::array<std::uint8_t, kSize> in{};
    // The first piece is read on its own so that the time is taken when any byte arrives, not when
    // all 32 are there.
    auto first = RecvSome(s.Fd(), in.data(), in.size());
    if (!first) return Fail("echo: " + first.error());
    if (firstByte != nullptr) *firstByte = Clock::now();
    if (auto r = RecvAll(s.Fd(), in.data() + *first, in.size() - *first); !r) return Fail("echo: " + r.error());
    if (!std::equal(in.begin(), in.end(), out.begin() + kHeaderSize)) return Fail("echo came back changed");
    return {};
}

// Splits totalBytes evenly over one thread per connection, releases them together and measures
// bytes, wall time and the CPU time of the watched processes. connections must be above zero, and
// a remainder of the division is not sent: 10 bytes over 3 lanes make 3 each.
Result<BulkRun> RunBulk(std::uint16_t proxyPort, const Target& target, Direction direction, int connections, std::uint64_t totalBytes,
                        std::chrono::milliseconds bound, std::span<const int> watch) {
    struct Lane {
        std::uint64_t bytes = 0;
        bool complete = false;
        std::string error;
        Clock::time_point end;
    };
    std::vector<Lane> lanes(static_cast<std::size_t>(connections));
    const std::uint64_t share = totalBytes / static_cast<std::uint64_t>(connections);
    // One place for each lane and one for the main thread, so no lane moves data before the start
    // time is set.
    std::latch ready(connections + 1);
    Clock::time_point start;  // written before the main thread's arrival, read after the latch opens

    auto lane = [&](Lane& me) {
        auto socket = Dial(proxyPort, target);
        // Reached even when Dial failed. Returning earlier would leave the latch short by one and
        // the other threads waiting forever.
        ready.arrive_and_wait();
        if (!socket) {
            me.error = socket.error();
            return;
        }
        const auto deadline = start + bound;
        const int fd = socket->Fd();
        const auto& pattern = Pattern::Get();
        std::array<std::uint8_t, 2 * kHeaderSize> request{};
        auto header = Header(direction == Direction::Download ? kDownload : kUpload, share);
        auto bye = Header(kBye, 0);
        std::copy(header.begin(), header.end(), request.begin());
        std::copy(bye.begin(), bye.end(), request.begin() + kHeaderSize);
        // A download's bye goes with it; an upload's follows its data.
        std::size_t requestSize = direction == Direction::Download ? request.size() : kHeaderSize;
        if (auto r = SendAll(fd, request.data(), requestSize); !r) {
            me.error = r.error();
            return;
        }
        std::vector<std::uint8_t> buf(kChunk);
        while (me.bytes < share) {
            if (StopRequested()) {
                me.error = "stopped";
                return;
            }
            // Running out of time is no error: the lane leaves with fewer bytes and is marked
            // incomplete below. The check sits between calls, so one blocked call can overrun the
            // deadline by its own timeout.
            if (Clock::now() >= deadline) break;
            auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(share - me.bytes, kChunk));
            if (direction == Direction::Download) {
                auto r = RecvSome(fd, buf.data(), piece);
                if (!r) {
                    me.error = "download: " + r.error() + " after " + std::to_string(me.bytes) + " of " + std::to_string(share) + " bytes";
                    return;
                }
                // Every lane has its own stream starting at pattern offset 0, so the count
                // received so far is also the offset to compare with.
                if (!pattern.Matches(me.bytes, {buf.data(), static_cast<std::size_t>(*r)})) {
                    auto wrong = std::mismatch(buf.data(), buf.data() + *r, pattern.At(me.bytes)).first - buf.data();
                    me.error =
                        "download: byte " + std::to_string(me.bytes + static_cast<std::uint64_t>(wrong)) + " is not what the sink sent";
                    return;
                }
                me.bytes += *r;
            } else {
                ssize_t w = ::send(fd, pattern.At(me.bytes), piece, MSG_NOSIGNAL);
                if (w < 0 && errno == EINTR) continue;
                if (w < 0) {
                    me.error = errno == EAGAIN ? std::string("upload: stalled") : Errno("upload");
                    return;
                }
                me.bytes += static_cast<std::uint64_t>(w);
            }
        }
        // A finished send only means that the kernel took the data. Waiting for the sink's answer
        // puts delivery through the whole chain inside the measured time and confirms the content.
        if (me.bytes == share && direction == Direction::Upload) {
            if (auto r = SendAll(fd, bye.data(), bye.size()); !r) {
                me.error = "upload: " + r.error();
                return;
            }
            char ack = 0;
            if (auto r = RecvAll(fd, &ack, 1); !r) {
                me.error = "upload acknowledgement: " + r.error();
                return;
            }
            if (ack != kAckGood) {
                me.error = "upload: the sink received bytes other than those sent";
                return;
            }
        }
        me.end = Clock::now();
        me.complete = me.bytes == share;
        if (!me.complete) socket->Abort();
    };

    std::vector<std::thread> threads;
    threads.reserve(lanes.size());
    for (auto& l : lanes) threads.emplace_back(lane, std::ref(l));
    std::vector<double> cpu0;
    for (int pid : watch) cpu0.push_back(CpuSeconds(pid));
    start = Clock::now();
    ready.arrive_and_wait();
    for (auto& t : threads) t.join();

    BulkRun run;
    // Taken after the joins, in the order of watch, so the caller can match each entry with its
    // process by index.
    for (std::size_t i = 0; i < cpu0.size(); ++i) run.cpu.push_back(CpuSeconds(watch[i]) - cpu0[i]);
    Clock::time_point end = start;
    // One failed lane fails the whole run. Otherwise the time runs to the end of the slowest lane.
    for (auto& l : lanes) {
        if (!l.error.empty()) return Fail(l.error);
        run.bytes += l.bytes;
        run.complete = run.complete && l.complete;
        end = std::max(end, l.end);
    }
    run.seconds = Seconds(end - start);
    return run;
}

// Opens connections strictly one at a time until the count or the time bound is reached; a
// connection already begun is always completed. The first-byte time starts before Dial and so
// covers both the SOCKS5 exchange and the echo.
Result<SetupRun> RunSetup(std::uint16_t proxyPort, const Target& target, int maxConnections, std::chrono::milliseconds bound) {
    SetupRun run;
    auto start = Clock::now();
    while (run.connections < maxConnections && Clock::now() - start < bound) {
        if (StopRequested()) return Fail("stopped");
        auto begin = Clock::now();
        auto socket = Dial(proxyPort, target);
        if (!socket) return Fail(socket.error());
        Clock::time_point firstByte;
        if (auto r = EchoRoundTrip(*socket, static_cast<std::uint32_t>(run.connections), true, &firstByte); !r) { return Fail(r.error()); }
        run.firstByteMs.push_back(std::chrono::duration<double, std::milli>(firstByte - begin).count());
        ++run.connections;
    }
    run.seconds = Seconds(Clock::now() - start);
    return run;
}

// Fills out up to count relays in total, counting those already in it. Each is proven by one echo
// before it is added. Reaching the deadline ends the work without an error, so the caller must
// look at how many there are.
Result<void> OpenIdle(std::uint16_t proxyPort, const Target& target, int count, std::chrono::milliseconds bound, HeldRelays& out) {
    // A few at a time: one by one, each hop of the chain waits on the next
    // and both cores sit half idle.
    constexpr int kLanes = 4;
    const auto deadline = Clock::now() + bound;
    std::mutex mutex;
    std::string failure;
    int claimed = static_cast<int>(out.sockets.size());
    auto lane = [&] {
        for (;;) {
            int n;
            {
                // Numbers are claimed under the lock, so the lanes together never go past count,
                // while dialling happens outside it and runs in parallel. A recorded failure stops
                // the other lanes at their next claim.
                std::lock_guard lock(mutex);
                if (!failure.empty() || claimed >= count || Clock::now() >= deadline) return;
                if (StopRequested()) {
                    failure = "stopped";
                    return;
                }
                n = ++claimed;
            }
            auto socket = Dial(proxyPort, target);
            Result<void> echoed =
                socket ? EchoRoundTrip(*socket, static_cast<std::uint32_t>(n), false) : Result<void>(std::unexpected(socket.error()));
            std::lock_guard lock(mutex);
            if (!echoed) {
                // Keeps the first failure; later ones are often just consequences of it.
                if (failure.empty()) failure = "relay " + std::to_string(n) + ": " + echoed.error();
                return;
            }
            out.sockets.push_back(std::move(*socket));
        }
    };
    std::vector<std::thread> lanes;
    lanes.reserve(kLanes);
    for (int i = 0; i < kLanes; ++i) lanes.emplace_back(lane);
    for (auto& t : lanes) t.join();
    if (!failure.empty()) return Fail(failure);
    return {};
}

// Sends an echo through every stride-th relay, beginning with the first, to show that it still
// works after the wait. A stride of 0 is treated as 1, which would otherwise loop forever.
Result<void> CheckIdle(const HeldRelays& relays, std::size_t stride) {
    for (std::size_t i = 0; i < relays.sockets.size(); i += std::max<std::size_t>(stride, 1)) {
        if (auto r = EchoRoundTrip(relays.sockets[i], static_cast<std::uint32_t>(i) ^ 0x5A5Au, false); !r) {
            return Fail("held relay " + std::to_string(i + 1) + ": " + r.error());
        }
    }
    // The newest one too: it waited least.
    if (!relays.sockets.empty()) {
        if (auto r = EchoRoundTrip(relays.sockets.back(), 7, false); !r) return Fail("newest held relay: " + r.error());
    }
    return {};
}

// Says goodbye on all relays before closing any. Send errors are ignored because the sockets are
// closed right afterwards anyway.
void CloseIdle(HeldRelays& relays) {
    auto bye = Header(kBye, 0);
    for (auto& s : relays.sockets) (void)SendAll(s.Fd(), bye.data(), bye.size());
    relays.sockets.clear();
}

}  // namespace chainbench
