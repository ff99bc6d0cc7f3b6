// Peers that misbehave on purpose, a source of known bytes, and the
// process-level checks the fault tests make after each case.  Every server
// here listens on 127.0.0.1 only and runs on a thread of its own.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "shadowsocks/method.hpp"

namespace hollowgate::test {

// Descriptors this process has open, and what each refers to (for messages).
std::size_t OpenDescriptorCount();
std::string OpenDescriptorList();

// Polls every few milliseconds until `done` holds; false when `guard`
// passed first.  The guard only stops a hang, it measures nothing.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard = std::chrono::seconds(30));

// Bytes still unread by the receiver on the loopback connection from
// `fromPort` to `toPort` (what /proc/net/tcp shows); -1 when there is no such
// connection.
long ReceiveQueue(std::uint16_t toPort, std::uint16_t fromPort);

// The destination: each connection names a stream by a 12-byte request
// (id, size, hold offset; big-endian), receives the first `hold` bytes of
// that stream of testkit::KnownBytes, waits there until Release() when
// hold < size, receives the rest and then the end of the stream.
class PatternSource {
public:
    PatternSource();
    ~PatternSource();
    std::uint16_t Port() const { return port_; }
    void Release() { released_ = true; }

    static std::vector<std::byte> Request(std::uint32_t id, std::uint32_t size, std::uint32_t hold);

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::atomic<bool> released_{false};
    std::thread thread_;
};

// A Shadowsocks AEAD server that speaks correctly up to its fault.  At the
// handshake it reads the salt, the target address and the first chunk (the
// SOCKS5 greeting) and then misbehaves instead of answering.  In the relay
// it plays the remote SOCKS5 proxy inside the tunnel (method 02, the
// expected user and password, a success reply), sends `good` and then
// misbehaves.
enum class SsFault { CloseMidSalt, Garbage, BadTag, CloseMidChunk, CloseAfterLength };

struct HostileSsScript {
    std::string method = "aes-256-gcm";
    std::string password = "hostile pw";
    bool inRelay = false;
    SsFault fault = SsFault::Garbage;
    std::string user, pass;       // what the proxy inside expects
    std::vector<std::byte> good;  // sent in the relay before the fault
};

class HostileSsServer {
public:
    explicit HostileSsServer(HostileSsScript script);
    ~HostileSsServer();
    std::uint16_t Port() const { return port_; }
    std::string Url() const;

    struct Seen {
        std::string target;     // the tunnel's target address
        std::string connectTo;  // what the proxy inside was asked for; empty when not reached
        bool credentialsOk = false;
        bool faulted = false;       // it misbehaved as told
        bool closedByPeer = false;  // the other end closed the tunnel after the fault
        std::string problem;        // what went wrong before the fault
    };
    Seen Snapshot();

private:
    asio::awaitable<void> Serve(asio::ip::tcp::socket s);

    HostileSsScript script_;
    const shadowsocks::Method* method_;
    std::vector<std::byte> key_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::mutex mutex_;
    Seen seen_;
    std::thread thread_;
};

// A remote SOCKS5 proxy that follows a script: for each step it reads
// exactly `expect` bytes and answers `answer`; after the last step it keeps
// reading until the other end closes.
struct ProxyStep {
    std::size_t expect;
    std::vector<std::byte> answer;
};

class ScriptedProxy {
public:
    explicit ScriptedProxy(std::vector<ProxyStep> steps);
    ~ScriptedProxy();
    std::uint16_t Port() const { return port_; }
    // Everything received (hex), and whether the other end closed.
    std::string Received();
    bool Closed();

private:
    asio::awaitable<void> Serve(asio::ip::tcp::socket s);

    std::vector<ProxyStep> steps_;
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::mutex mutex_;
    std::string received_;
    bool closed_ = false;
    std::thread thread_;
};

// Accepts every connection and never says a word, reading what comes until
// the other end closes: a Shadowsocks server or a remote proxy that keeps a
// dial waiting for its answer.
class SilentPeer {
public:
    SilentPeer();
    ~SilentPeer();
    std::uint16_t Port() const { return port_; }
    int Accepted() const { return accepted_; }
    int Closed() const { return closed_; }

private:
    asio::awaitable<void> Accept();
    asio::awaitable<void> Drain(asio::ip::tcp::socket s);

    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::uint16_t port_;
    std::atomic<int> accepted_{0};
    std::atomic<int> closed_{0};
    std::thread thread_;
};

// A listener whose accept queue is full: Linux drops further SYNs, so a
// connection to it never completes.  The queue is filled here; what filled
// it stays open as long as the listener.
class FullListener {
public:
    FullListener();
    std::uint16_t Port() const { return acceptor_.local_endpoint().port(); }
    bool Full() const { return full_; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_;
    std::vector<asio::ip::tcp::socket> held_;
    bool full_ = false;
};

}  // namespace hollowgate::test
