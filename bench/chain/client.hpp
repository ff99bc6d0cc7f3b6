// The client side of the workloads: plain blocking sockets, a SOCKS5 CONNECT
// without auth, and every byte checked against the sink's pattern.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "kit.hpp"

namespace chainbench {

using Clock = std::chrono::steady_clock;

// Where the proxy is asked to go: 127.0.0.1 (ATYP 1) or the name "localhost"
// (ATYP 3, resolved by the remote proxy).
struct Target {
    std::uint16_t port = 0;
    bool byName = false;
};

// A connected, CONNECTed socket; closed when it goes.
class Socket {
public:
    Socket() = default;
    explicit Socket(int fd) : fd_(fd) {}
    Socket(Socket&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    Socket& operator=(Socket&& other) noexcept;
    ~Socket();
    int Fd() const { return fd_; }
    // Closes with a reset: a transfer given up half way is aborted, not ended.
    void Abort();

private:
    int fd_ = -1;
};

// A TCP connection to 127.0.0.1:port, with the stall limit on its reads and
// writes, and nothing said yet.
Result<Socket> Connect(std::uint16_t port);
// Connect, then a SOCKS5 CONNECT without auth to the target.
Result<Socket> Dial(std::uint16_t proxyPort, const Target& target);

// Blocking sends and receives on a connected socket, within its stall limit.
Result<void> SendAll(int fd, const void* data, std::size_t n);
// Some bytes, at most n; an end of stream is a failure here.
Result<std::size_t> RecvSome(int fd, void* data, std::size_t n);
Result<void> RecvAll(int fd, void* data, std::size_t n);

// One small request answered by the sink: a round trip through the chain.
// With `last`, the sink is told to close the connection after answering.
Result<void> EchoRoundTrip(const Socket& s, std::uint32_t seed, bool last, Clock::time_point* firstByte = nullptr);

enum class Direction { Download, Upload };

struct BulkRun {
    std::uint64_t bytes = 0;  // checked bytes that made it end to end
    double seconds = 0;       // from the common start to the last connection's end
    bool complete = true;     // false when the time bound cut it short
    std::vector<double> cpu;  // CPU seconds of each watched pid over the run
};

// `connections` parallel transfers of totalBytes in all.  Fails on a broken
// or corrupted transfer, never on slowness: past `bound` it stops and says so.
Result<BulkRun> RunBulk(std::uint16_t proxyPort, const Target& target, Direction direction, int connections, std::uint64_t totalBytes,
                        std::chrono::milliseconds bound, std::span<const int> watch);

struct SetupRun {
    int connections = 0;
    double seconds = 0;
    std::vector<double> firstByteMs;  // connect() start to the echo's first byte
};

// Sequential connections, each a CONNECT and one round trip, then closed.
Result<SetupRun> RunSetup(std::uint16_t proxyPort, const Target& target, int maxConnections, std::chrono::milliseconds bound);

// Relays that made their round trip and now sit idle.
struct HeldRelays {
    std::vector<Socket> sockets;
};

// Opens up to `count` relays, fewer when `bound` passes first.
Result<void> OpenIdle(std::uint16_t proxyPort, const Target& target, int count, std::chrono::milliseconds bound, HeldRelays& out);
// A round trip on every `stride`-th held relay: they are still relays.
Result<void> CheckIdle(const HeldRelays& relays, std::size_t stride);
// Asks the sink to close each relay, then closes them.
void CloseIdle(HeldRelays& relays);

}  // namespace chainbench
