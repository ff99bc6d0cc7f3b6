/*
 * Gives tests loopback peers that stall, break off or send bad data, plus probes of descriptors
 * and socket queues and a polling wait. PatternSource, HostileSsServer, ScriptedProxy and
 * SilentPeer share one shape: the constructor binds a port, spawns an accept loop and starts a
 * thread that runs io_, and the destructor stops io_ and joins. Connections are coroutines on that
 * thread, while the test calls in from its own, so HostileSsServer and ScriptedProxy keep their
 * records under mutex_. FullListener does its work in the constructor, without a thread.
 */
#include "support/hostile_peers.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/write.hpp>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "net/io.hpp"
#include "shadowsocks/aead.hpp"
#include "shadowsocks/kdf.hpp"
#include "support/peers.hpp"
#include "testkit/known_bytes.hpp"
#include "testkit/process.hpp"

namespace hollowgate::test {

using asio::ip::tcp;
using namespace std::chrono_literals;

namespace {
// Calls `each` for every entry of /proc/self/fd (the directory's own
// descriptor included, the same on every call).
void ForEachDescriptor(const std::function<void(const std::filesystem::path&)>& each) {
    std::error_code ec;
    for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) { each(it->path()); }
}
}  // namespace

std::size_t OpenDescriptorCount() {
    std::size_t n = 0;
    ForEachDescriptor([&](const std::filesystem::path&) { ++n; });
    return n;
}

std::string OpenDescriptorList() {
    std::string out;
    ForEachDescriptor([&](const std::filesystem::path& path) {
        std::error_code ec;
        auto target = std::filesystem::read_symlink(path, ec);
        out += path.filename().string() + " -> " + (ec ? "?" : target.string()) + "\n";
    });
    return out;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds guard) {
    auto until = std::chrono::steady_clock::now() + guard;
    for (;;) {
        // The condition is tested before the clock, so it runs at least once, and a change during
        // the last sleep still counts.
        if (done()) return true;
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(5ms);
    }
}

long ReceiveQueue(std::uint16_t toPort, std::uint16_t fromPort) {
    char local[32], remote[32];
    std::snprintf(local, sizeof local, "0100007F:%04X", toPort);
    std::snprintf(remote, sizeof remote, "0100007F:%04X", fromPort);
    std::ifstream in("/proc/net/tcp");
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, l, r, state, queues;
        fields >> slot >> l >> r >> state >> queues;
        if (l != local || r != remote) continue;
        // The field is tx_queue:rx_queue in hex: "00000000:00000400" gives 1024 unread bytes.
        auto colon = queues.find(':');
        if (colon == std::string::npos) return -1;
        return std::stol(queues.substr(colon + 1), nullptr, 16);
    }
    return -1;
}

namespace {

std::uint32_t BigEndian(std::span<const std::byte> b) {
    return (std::to_integer<std::uint32_t>(b[0]) << 24) | (std::to_integer<std::uint32_t>(b[1]) << 16) |
           (std::to_integer<std::uint32_t>(b[2]) << 8) | std::to_integer<std::uint32_t>(b[3]);
}

asio::awaitable<bool> SendPattern(tcp::socket& s, std::uint32_t id, std::uint64_t& offset, std::uint64_t end) {
    std::vector<std::byte> buf(16 * 1024);
    // `offset` is the caller's variable, so a second call carries on where the first stopped.
    // `end` is exclusive, and when `offset` has reached it nothing is sent and the result is true.
    while (offset < end) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), end - offset));
        testkit::KnownBytes::Get().Fill(id, offset, std::span(buf).first(n));
        auto [ec, w] = co_await asio::async_write(s, asio::buffer(buf.data(), n), net::kUseTuple);
        if (ec) co_return false;
        offset += n;
    }
    co_return true;
}

// Reads until the other end closes.
asio::awaitable<void> Drain(tcp::socket& s, std::string* hex = nullptr, std::mutex* mutex = nullptr) {
    std::vector<std::byte> buf(16 * 1024);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        if (ec) co_return;
        // `hex` and `mutex` go together: with `hex` set, `mutex` must be too. The lock covers just
        // the append and is gone before the next co_await, which would otherwise keep a test
        // thread waiting.
        if (hex != nullptr) {
            std::lock_guard lock(*mutex);
            *hex += ToHex(std::span(buf).first(n));
        }
    }
}

asio::awaitable<void> ServeStream(tcp::socket s, std::atomic<bool>& released) {
    std::array<std::byte, 12> request{};
    auto [ec, n] = co_await asio::async_read(s, asio::buffer(request), net::kUseTuple);
    if (ec) co_return;
    std::uint32_t id = BigEndian(std::span(request).subspan(0, 4));
    std::uint32_t size = BigEndian(std::span(request).subspan(4, 4));
    // Capping `hold` at `size` keeps the first part within the stream. With size 100000 and hold
    // 30000, bytes 0 to 29999 go out at once and 30000 to 99999 after the release.
    std::uint32_t hold = std::min(size, BigEndian(std::span(request).subspan(8, 4)));
    std::uint64_t offset = 0;
    if (!co_await SendPattern(s, id, offset, hold)) co_return;
    if (hold < size) {
        asio::steady_timer timer(s.get_executor());
        while (!released) {
            timer.expires_after(5ms);
            co_await timer.async_wait(net::kUseTuple);
        }
    }
    if (!co_await SendPattern(s, id, offset, size)) co_return;
    std::error_code ignored;
    // Ends the stream for the client but keeps the socket open, so that the client decides when to
    // close.
    s.shutdown(tcp::socket::shutdown_send, ignored);
    co_await Drain(s);
}

// Serves every connection the acceptor takes, each on a task of its own.
asio::awaitable<void> AcceptEach(tcp::acceptor& a, std::function<asio::awaitable<void>(tcp::socket)> serve) {
    for (;;) {
        // `serve` was taken by value and lives in this coroutine's frame, so the caller's
        // temporary lambda may go. An accept error ends the loop for good.
        auto [ec, s] = co_await a.async_accept(net::kUseTuple);
        if (ec) co_return;
        asio::co_spawn(a.get_executor(), serve(std::move(s)), asio::detached);
    }
}

// Fills `out` with plaintext from the tunnel; false when it ends or fails first.
asio::awaitable<bool> ReadPlain(tcp::socket& s, shadowsocks::AeadReader& reader, std::span<std::byte> out) {
    std::size_t got = 0;
    // An empty `out` succeeds without a read, which zero-length names and passwords rely on.
    while (got < out.size()) {
        switch (reader.Advance()) {
            case shadowsocks::AeadReader::Status::Ready: {
                auto payload = reader.Payload();
                // Takes just what `out` lacks; the rest of the payload stays in the reader for the
                // next call, since one chunk may hold several fields. `continue` asks the reader
                // again, while the `break` of NeedMore leaves the switch and reads the socket.
                std::size_t n = std::min(payload.size(), out.size() - got);
                std::copy_n(payload.begin(), n, out.begin() + static_cast<std::ptrdiff_t>(got));
                reader.Consume(n);
                got += n;
                continue;
            }
            case shadowsocks::AeadReader::Status::Failed: co_return false;
            case shadowsocks::AeadReader::Status::NeedMore: break;
        }
        auto space = reader.ReceiveSpace();
        auto [ec, n] = co_await s.async_read_some(asio::buffer(space.data(), space.size()), net::kUseTuple);
        if (ec) co_return false;
        reader.Received(n);
    }
    co_return true;
}

// A SOCKS5 address (type, address, port) read from the tunnel, as host:port.
asio::awaitable<std::string> ReadAddress(tcp::socket& s, shadowsocks::AeadReader& reader) {
    std::array<std::byte, 1> type{};
    if (!co_await ReadPlain(s, reader, type)) co_return "";
    std::vector<std::byte> host;
    std::string text;
    // 1 is IPv4, 3 a name behind a length byte, 4 IPv6, as in SOCKS5. The empty string means
    // failure; a good address has at least the colon and the port. IPv6 comes out as plain hex in
    // brackets, without colons.
    switch (std::to_integer<int>(type[0])) {
        case 1:
            host.resize(4);
            if (!co_await ReadPlain(s, reader, host)) co_return "";
            for (std::size_t i = 0; i < 4; ++i) text += (i ? "." : "") + std::to_string(std::to_integer<int>(host[i]));
            break;
        case 3: {
            std::array<std::byte, 1> length{};
            if (!co_await ReadPlain(s, reader, length)) co_return "";
            host.resize(std::to_integer<std::size_t>(length[0]));
            if (!co_await ReadPlain(s, reader, host)) co_return "";
            for (auto b : host) text += static_cast<char>(b);
            break;
        }
        case 4:
            host.resize(16);
            if (!co_await ReadPlain(s, reader, host)) co_return "";
            text = "[" + ToHex(host) + "]";
            break;
        default: co_return "";
    }
    std::array<std::byte, 2> port{};
    if (!co_await ReadPlain(s, reader, port)) co_return "";
    co_return text + ":" + std::to_string((std::to_integer<int>(port[0]) << 8) | std::to_integer<int>(port[1]));
}

void Append(std::vector<std::byte>& out, std::span<const std::byte> bytes) { out.insert(out.end(), bytes.begin(), bytes.end()); }

}  // namespace

// Port 0 lets the system choose, and port_ reads the choice back. The acceptor listens from here
// on, so a client may connect before the thread runs.
PatternSource::PatternSource()
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, AcceptEach(acceptor_, [this](tcp::socket c) { return ServeStream(std::move(c), released_); }), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

PatternSource::~PatternSource() {
    // stop() makes run() return even with connections open. The join must come before the members
    // go, as the coroutines use them.
    io_.stop();
    thread_.join();
}

std::vector<std::byte> PatternSource::Request(std::uint32_t id, std::uint32_t size, std::uint32_t hold) {
    std::vector<std::byte> out;
    for (std::uint32_t v : {id, size, hold}) {
        // Big-endian, as ServeStream reads them: {1, 256, 16} gives 00000001 00000100 00000010.
        for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::byte>(v >> shift));
    }
    return out;
}

HostileSsServer::HostileSsServer(HostileSsScript script)
    : script_(std::move(script)),
      method_(shadowsocks::FindMethod(script_.method)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
    // Thrown before the thread starts, as the destructor doesn't run for a half-built object and
    // couldn't join it.
    if (method_ == nullptr || method_->construction != shadowsocks::Construction::Aead) {
        throw std::runtime_error("not an AEAD method: " + script_.method);
    }
    key_ = shadowsocks::BytesToKey(script_.password, method_->keyLength).value();
    asio::co_spawn(io_, AcceptEach(acceptor_, [this](tcp::socket c) { return Serve(std::move(c)); }), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

HostileSsServer::~HostileSsServer() {
    io_.stop();
    thread_.join();
}

std::string HostileSsServer::Url() const {
    return "ss://" + script_.method + ":" + testkit::PercentEncode(script_.password) + "@127.0.0.1:" + std::to_string(port_);
}

HostileSsServer::Seen HostileSsServer::Snapshot() {
    std::lock_guard lock(mutex_);
    return seen_;
}

// Plays the server's part of one connection: reads the target address and the greeting, with
// inRelay also answers the login and the connect request, then commits the scripted fault. A step
// that goes wrong records its problem and ends the connection.
asio::awaitable<void> HostileSsServer::Serve(tcp::socket s) {
    auto problem = [this](std::string text) {
        std::lock_guard lock(mutex_);
        // The first problem is kept, later ones are dropped. The lambda takes mutex_ itself, so
        // callers must have let go of it, hence the small blocks around the other locks.
        if (seen_.problem.empty()) seen_.problem = std::move(text);
    };
    shadowsocks::AeadReader reader(*method_, key_);
    std::vector<std::byte> salt(method_->saltLength);
    shadowsocks::RandomFill(salt);
    auto writer = shadowsocks::AeadWriter::Make(*method_, key_, salt);
    if (!writer) co_return problem("writer: " + writer.error().Text());

    auto target = co_await ReadAddress(s, reader);
    {
        std::lock_guard lock(mutex_);
        seen_.target = target;
    }
    if (target.empty()) co_return problem("no target address");
    std::array<std::byte, 4> greeting{};
    if (!co_await ReadPlain(s, reader, greeting)) co_return problem("no greeting");
    // SOCKS5 with two methods offered, 00 (no login) and 02 (user and password); another list or
    // order counts as a problem.
    if (ToHex(greeting) != "05020002") co_return problem("greeting " + ToHex(greeting));

    std::vector<std::byte> out;
    // The salt leads the stream and goes out once, with whichever write comes first.
    Append(out, writer->Salt());
    if (script_.inRelay) {
        Append(out, writer->SealChunk(FromHex("0502")).value());
        if (auto [ec, w] = co_await asio::async_write(s, asio::buffer(out), net::kUseTuple); ec) co_return problem("write");
        out.clear();

        std::array<std::byte, 2> head{};
        if (!co_await ReadPlain(s, reader, head)) co_return problem("no auth");
        std::vector<std::byte> user(std::to_integer<std::size_t>(head[1]));
        std::array<std::byte, 1> passLength{};
        if (!co_await ReadPlain(s, reader, user) || !co_await ReadPlain(s, reader, passLength)) { co_return problem("no auth"); }
        std::vector<std::byte> pass(std::to_integer<std::size_t>(passLength[0]));
        if (!co_await ReadPlain(s, reader, pass)) co_return problem("no auth");
        bool ok = head[0] == std::byte{1} && user == Bytes(script_.user) && pass == Bytes(script_.pass);
        Append(out, writer->SealChunk(FromHex(ok ? "0100" : "0101")).value());
        if (auto [ec, w] = co_await asio::async_write(s, asio::buffer(out), net::kUseTuple); ec) co_return problem("write");
        out.clear();
        if (!ok) co_return problem("wrong credentials");

        std::array<std::byte, 3> request{};
        if (!co_await ReadPlain(s, reader, request)) co_return problem("no request");
        auto connectTo = co_await ReadAddress(s, reader);
        {
            std::lock_guard lock(mutex_);
            seen_.credentialsOk = true;
            seen_.connectTo = connectTo;
        }
        if (ToHex(request) != "050100" || connectTo.empty()) co_return problem("request " + ToHex(request));
        Append(out, writer
                        ->SealChunk(FromHex("05000001"
                                            "00000000"
                                            "0000"))
                        .value());
        for (std::size_t at = 0; at < script_.good.size(); at += shadowsocks::kMaxPayload) {
            auto piece = std::span(script_.good).subspan(at, std::min(shadowsocks::kMaxPayload, script_.good.size() - at));
            Append(out, writer->SealChunk(piece).value());
        }
    }

    // The fault, in the same write as whatever good bytes came before it.
    bool close = false;
    auto extra = RandomBytes(1000, 3);
    // Faults that leave `close` false keep the socket open afterwards, so what ends the connection
    // then is the client hanging up.
    switch (script_.fault) {
        case SsFault::CloseMidSalt:
            // Meant for inRelay false, when `out` holds just the salt: of 32 bytes, 16 are sent.
            out.resize(out.size() - salt.size() / 2);
            close = true;
            break;
        case SsFault::Garbage: Append(out, RandomBytes(64, 5)); break;
        case SsFault::BadTag: {
            auto chunk = writer->SealChunk(extra).value();
            std::size_t at = out.size();
            Append(out, chunk);
            // Flips one bit of the chunk's last byte, which is in the payload's tag. The length
            // block stays valid, so the failure comes when the payload is opened.
            out[at + chunk.size() - 1] ^= std::byte{0x01};
            break;
        }
        case SsFault::CloseMidChunk: {
            auto chunk = writer->SealChunk(extra).value();
            // With 16-byte tags the chunk has 2 + 16 + 1000 + 16 = 1034 bytes; the 517 sent hold
            // the whole length block and part of the payload.
            Append(out, chunk.first(chunk.size() / 2));
            close = true;
            break;
        }
        case SsFault::CloseAfterLength: {
            auto chunk = writer->SealChunk(extra).value();
            Append(out, chunk.first(shadowsocks::kLengthBlock));
            close = true;
            break;
        }
    }
    auto [ec, w] = co_await asio::async_write(s, asio::buffer(out), net::kUseTuple);
    {
        std::lock_guard lock(mutex_);
        seen_.faulted = !ec;
    }
    if (close) co_return;
    co_await Drain(s);
    // Drain returns on a read error as well as on a clean end, so a reset counts as closed too.
    std::lock_guard lock(mutex_);
    seen_.closedByPeer = true;
}

ScriptedProxy::ScriptedProxy(std::vector<ProxyStep> steps)
    : steps_(std::move(steps)),
      acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, AcceptEach(acceptor_, [this](tcp::socket c) { return Serve(std::move(c)); }), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

ScriptedProxy::~ScriptedProxy() {
    io_.stop();
    thread_.join();
}

std::string ScriptedProxy::Received() {
    std::lock_guard lock(mutex_);
    return received_;
}

bool ScriptedProxy::Closed() {
    std::lock_guard lock(mutex_);
    return closed_;
}

// Each step waits for its exact byte count before it answers, and an `expect` of 0 answers at
// once. A short read still records the bytes that came. After the last step, or a failed one,
// Drain goes on recording until the client closes.
asio::awaitable<void> ScriptedProxy::Serve(tcp::socket s) {
    for (const auto& step : steps_) {
        std::vector<std::byte> got(step.expect);
        auto [ec, n] = co_await asio::async_read(s, asio::buffer(got), net::kUseTuple);
        {
            std::lock_guard lock(mutex_);
            received_ += ToHex(std::span(got).first(n));
        }
        if (ec) break;
        if (auto [wec, w] = co_await asio::async_write(s, asio::buffer(step.answer), net::kUseTuple); wec) break;
    }
    co_await Drain(s, &received_, &mutex_);
    std::lock_guard lock(mutex_);
    closed_ = true;
}

SilentPeer::SilentPeer() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), port_(acceptor_.local_endpoint().port()) {
    asio::co_spawn(io_, Accept(), asio::detached);
    thread_ = std::thread([this] { io_.run(); });
}

SilentPeer::~SilentPeer() {
    io_.stop();
    thread_.join();
}

asio::awaitable<void> SilentPeer::Accept() {
    for (;;) {
        auto [ec, s] = co_await acceptor_.async_accept(net::kUseTuple);
        if (ec) co_return;
        ++accepted_;
        // The member Drain hides the free one here; it takes the socket over and counts its end.
        asio::co_spawn(io_, Drain(std::move(s)), asio::detached);
    }
}

asio::awaitable<void> SilentPeer::Drain(tcp::socket s) {
    std::array<char, 4096> buf{};
    for (;;) {
        if (auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple); ec) break;
    }
    ++closed_;
}

// Makes a port whose accept queue is full: the backlog is cut to 0, nothing accepts, and up to
// eight connections are tried until one hangs. full_ is set when that happens.
FullListener::FullListener() : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0), false) {
    acceptor_.listen(0);
    const tcp::endpoint at = acceptor_.local_endpoint();
    for (int i = 0; i < 8; ++i) {
        tcp::socket s(io_);
        s.async_connect(at, [](std::error_code) {});
        // run_for returns at once on a context that has run out of work, so each round needs
        // restart(). Afterwards stopped() tells the outcomes apart: true when the connect has
        // ended, false when the second ran out first.
        io_.restart();
        // A connection to loopback completes at once when there is room; a
        // loaded machine gets a second.
        io_.run_for(1s);
        if (!io_.stopped()) {
            // Still connecting: the queue is full.
            s.close();
            // close() cancels the connect; this run delivers its handler before `s` goes.
            io_.restart();
            io_.run();
            full_ = true;
            break;
        }
        // Keeps the connection open, so it goes on filling its place in the queue.
        held_.push_back(std::move(s));
    }
}

}  // namespace hollowgate::test
