/*
 * Runs a SOCKS5 server on real loopback sockets and checks the bytes it sends, the lines it logs,
 * the dials it makes and how its connections end. The server, a fake dial function and a fake
 * destination share one io thread, while the test thread plays the client on a second io_context.
 * A typical case stores a script, connects, sends raw bytes, reads the answer, waits until the
 * service has finished and compares what was recorded. The two threads meet in one World, guarded
 * by its mutex and signalled through its condition variable. Two plain tests at the end need no
 * sockets: they check refused configurations and the encoding of success replies.
 */
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>
#include <spdlog/logger.h>
#include <spdlog/sinks/base_sink.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "manager/null_dns_resolver.hpp"
#include "net/io.hpp"
#include "net/tcp_stream.hpp"
#include "rewriter/rewriter.hpp"
#include "socks5/codec.hpp"
#include "socks5/server.hpp"
#include "support/peers.hpp"

namespace hollowgate::socks5 {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

const asio::ip::address kLoopback = asio::ip::make_address("127.0.0.1");
// Only against a hang: a correct service ends long before this.
constexpr auto kHangGuard = 30s;

std::string Hex(std::string_view raw) { return test::ToHex(test::Bytes(raw)); }

// The reverse of Hex, so that a case can be written as hex and sent as it is. Zero bytes survive,
// since a std::string carries its length.
std::string Raw(std::string_view hex) {
    std::string out;
    for (auto b : test::FromHex(hex)) out += static_cast<char>(b);
    return out;
}

// How the fake dial function and the upstream server behave in one case.
struct Script {
    std::string dialFailure{};              // the dial fails with this text when set
    bool closeClientInDial = false;         // a stop cuts the client while the dial runs
    bool dialHangs = false;                 // the dial waits (on a timer) until the hang guard
    bool dialSpins = false;                 // the dial yields to the executor again and again until the hang guard
    std::string upstreamSends{};            // the upstream sends this as soon as it is reached
    bool upstreamHalfCloses = false;        // ... and then ends its sending side
    bool upstreamEchoes = false;            // the upstream sends back what it receives
    bool upstreamHolds = false;             // at the end of what it receives, it stays open and silent
    std::string upstreamDrips{};            // once the service's side has ended, sends these a byte at a time ...
    std::chrono::milliseconds dripEvery{};  // ... this far apart, then closes
};

// Everything the io thread hands to the test thread, under one lock.
struct World {
    // Guards the script and the records below. It is not recursive: code that holds it must not
    // call a helper that locks it again.
    std::mutex mutex;
    std::condition_variable changed;
    Script script;

    std::vector<std::string> lines;
    int served = 0;  // ServeConn calls that have returned

    int dials = 0;
    std::string hostname, network, address;

    std::string upstreamReceived;
    bool upstreamEnded = false;  // the upstream saw the end of what the service sends
    tcp::endpoint upstreamPeer;  // the service's end of the upstream connection

    // Set in SetUp before the io thread starts and left alone afterwards, so FakeDial reads it
    // without the lock.
    std::uint16_t upstreamPort = 0;
    // The last entry is the newest client. Code that closes a client through back() therefore
    // relies on one connection at a time.
    std::vector<std::shared_ptr<net::TcpStream>> accepted;  // io thread only

    void Notify() { changed.notify_all(); }

    // What the previous client left behind goes; the ports and sockets stay.
    void Forget() {
        // The caller holds the lock, as Reset does. The script goes too, so a new one has to be
        // set after this.
        script = {};
        lines.clear();
        served = 0;
        dials = 0;
        hostname.clear();
        network.clear();
        address.clear();
        upstreamReceived.clear();
        upstreamEnded = false;
        upstreamPeer = {};
    }
};

// Keeps each logged line, with the "%v" pattern: the text as the service wrote it.
class RecordingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
    explicit RecordingSink(std::shared_ptr<World> world) : world_(std::move(world)) {}

protected:
    // The base class calls this with its own mutex held, which keeps log calls apart. World's
    // mutex is taken on top, for the sake of the test thread.
    void sink_it_(const spdlog::details::log_msg& msg) override {
        spdlog::memory_buf_t formatted;
        formatter_->format(msg, formatted);
        // The formatter ends the text with a line ending. It is stripped so that tests can compare
        // the bare message.
        std::string text(formatted.data(), formatted.size());
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        // The prefix makes a message of the right text but the wrong level fail the comparison.
        if (msg.level != spdlog::level::err) text = "(not an error line) " + text;
        std::lock_guard lock(world_->mutex);
        world_->lines.push_back(std::move(text));
        world_->Notify();
    }
    // Nothing is buffered: a line is in World by the time sink_it_ returns.
    void flush_() override {}

private:
    std::shared_ptr<World> world_;
};

// Notes what the service asked for, then fails, stalls or connects as the script says. The
// requested address is only recorded; a connection goes to the fake upstream on loopback whatever
// the name was.
asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> FakeDial(std::shared_ptr<World> world, RequestContext ctx, std::string network,
                                                                    std::string address) {
    // A copy, because the lock must not be held across a co_await: the test thread would be shut
    // out for as long as the dial is suspended.
    Script script;
    {
        std::lock_guard lock(world->mutex);
        ++world->dials;
        world->hostname = std::string(ctx.Get("hostname").value_or("(no hostname entry)"));
        world->network = std::move(network);
        world->address = std::move(address);
        script = world->script;
        world->Notify();
    }
    // The dial carries on after this and can still succeed, which leaves the service with a fresh
    // upstream connection and a client that is gone.
    if (script.closeClientInDial) world->accepted.back()->Close();
    if (!script.dialFailure.empty()) co_return net::Fail(script.dialFailure);
    if (script.dialHangs) {
        asio::steady_timer hang(co_await asio::this_coro::executor, kHangGuard);
        // A cancelled wait brings an error code, and its text becomes the dial's failure. A wait
        // that runs its full time falls through to the connect.
        if (auto [ec] = co_await hang.async_wait(net::kUseTuple); ec) co_return net::Fail(net::FromErrorCode(ec));
    }
    if (script.dialSpins) {
        // Never waits on anything a cancellation reaches.
        auto ex = co_await asio::this_coro::executor;
        for (auto end = std::chrono::steady_clock::now() + kHangGuard; std::chrono::steady_clock::now() < end;) {
            // Posting puts the rest of the coroutine at the back of the queue, so the single io
            // thread can run other handlers, StopDials among them, between two rounds.
            co_await asio::post(ex, asio::use_awaitable);
        }
    }
    tcp::socket s(co_await asio::this_coro::executor);
    // The local end of this connection is the bound address that the success reply has to carry;
    // RunUpstream sees it as its peer.
    auto [ec] = co_await s.async_connect(tcp::endpoint(kLoopback, world->upstreamPort), net::kUseTuple);
    if (ec) co_return net::Fail(net::FromErrorCode(ec));
    co_return std::make_unique<net::TcpStream>(std::move(s));
}

// Counts a connection once ServeConn has returned, so a test that sees the count rise also finds
// every line logged before that. The coroutine runs detached, hence the shared pointers it holds
// by value.
asio::awaitable<void> Serve(std::shared_ptr<const Server> server, std::shared_ptr<net::TcpStream> conn, std::shared_ptr<World> world) {
    co_await server->ServeConn(std::move(conn));
    std::lock_guard lock(world->mutex);
    ++world->served;
    world->Notify();
}

// The acceptor belongs to the fixture and is held by reference. The loop uses it on the io thread,
// which TearDown joins before the fixture goes.
asio::awaitable<void> AcceptClients(tcp::acceptor& acceptor, std::shared_ptr<const Server> server, std::shared_ptr<World> world) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(net::kUseTuple);
        if (ec) co_return;
        auto conn = std::make_shared<net::TcpStream>(std::move(s));
        // Stored before ServeConn starts, so that a dial made for this client finds it at the back
        // of the list.
        world->accepted.push_back(conn);
        // A coroutine for each client lets the loop accept the next one at once, which the test
        // with many silent clients depends on.
        asio::co_spawn(acceptor.get_executor(), Serve(server, conn, world), asio::detached);
    }
}

// The destination behind the dial: records what arrives until the service
// ends its side, following the script.
asio::awaitable<void> RunUpstream(tcp::socket s, std::shared_ptr<World> world) {
    Script script;
    {
        std::lock_guard lock(world->mutex);
        script = world->script;
        std::error_code ignored;
        // The overload with an error code gives an empty endpoint, rather than an exception, if
        // the peer has already gone.
        world->upstreamPeer = s.remote_endpoint(ignored);
    }
    // Sent before the first read, so the destination can speak without waiting for the client.
    if (!script.upstreamSends.empty()) co_await asio::async_write(s, asio::buffer(script.upstreamSends), net::kUseTuple);
    std::error_code ignored;
    // Ends the sending side alone; the loop below goes on recording what the client sends.
    if (script.upstreamHalfCloses) s.shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<char> buf(4096);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        // The end of the stream and a broken connection leave the loop alike, so upstreamEnded
        // covers both.
        if (ec) break;
        {
            std::lock_guard lock(world->mutex);
            world->upstreamReceived.append(buf.data(), n);
            world->Notify();
        }
        if (script.upstreamEchoes) {
            // The write is awaited before the next read, because both use the same buffer. A
            // client that reads slowly thereby slows the echo down too.
            auto [wec, m] = co_await asio::async_write(s, asio::buffer(buf.data(), n), net::kUseTuple);
            if (wec) break;
        }
    }
    // Comes after the last echo, so the end of the stream follows the data on its way back to the
    // client.
    if (script.upstreamEchoes) s.shutdown(tcp::socket::shutdown_send, ignored);
    {
        std::lock_guard lock(world->mutex);
        // Set before the drips and the hold, so a test learns that the service's side has ended
        // while this socket is still open.
        world->upstreamEnded = true;
        world->Notify();
    }
    asio::steady_timer timer(s.get_executor());
    for (char c : script.upstreamDrips) {
        timer.expires_after(script.dripEvery);
        co_await timer.async_wait(net::kUseTuple);
        // A failed write means the service has closed the connection, so the remaining characters
        // are dropped.
        if (auto [ec, n] = co_await asio::async_write(s, asio::buffer(&c, 1), net::kUseTuple); ec) co_return;
    }
    if (script.upstreamHolds) {
        // Open and silent until the test ends.
        timer.expires_after(kHangGuard);
        // Returning would destroy the socket and close the connection, so the coroutine has to
        // stay suspended here.
        co_await timer.async_wait(net::kUseTuple);
    }
}

asio::awaitable<void> AcceptUpstream(tcp::acceptor& acceptor, std::shared_ptr<World> world) {
    for (;;) {
        auto [ec, s] = co_await acceptor.async_accept(net::kUseTuple);
        if (ec) co_return;
        asio::co_spawn(acceptor.get_executor(), RunUpstream(std::move(s), world), asio::detached);
    }
}

// The client's side runs on an io_context of its own, driven from the test
// thread.  Writes of a few bytes never wait on loopback, so they block.
void Send(tcp::socket& s, std::string_view bytes) {
    std::error_code ec;
    asio::write(s, asio::buffer(bytes.data(), bytes.size()), ec);
    EXPECT_FALSE(ec) << "send: " << ec.message();
}

// Ending only the sending side lets the echo keep coming. The bytes are a view, so the caller
// keeps them alive until the coroutine is done. A write error is left to show up as missing data
// in the comparison.
asio::awaitable<void> SendAndEnd(tcp::socket& s, std::string_view bytes) {
    co_await asio::async_write(s, asio::buffer(bytes.data(), bytes.size()), net::kUseTuple);
    std::error_code ignored;
    s.shutdown(tcp::socket::shutdown_send, ignored);
}

// Completes with n bytes or at the first error. On an early end got is smaller than n, and only
// the bytes that came are appended, so a mismatch shows them.
asio::awaitable<void> ReadSome(tcp::socket& s, std::size_t n, std::string& out) {
    std::vector<char> buf(n);
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(buf), net::kUseTuple);
    out.append(buf.data(), got);
}

asio::awaitable<void> ReadUntilEnd(tcp::socket& s, std::string& out) {
    std::vector<char> buf(4096);
    for (;;) {
        auto [ec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        // Appended before the error is looked at; on an error n is 0 and nothing is added.
        out.append(buf.data(), n);
        if (ec) co_return;
    }
}

// Version 5, one method offered, method 00 for no authentication. The service answers it with
// 0500.
const std::string kGreeting = "050100";
// The head 05010003 asks for CONNECT to a name, 0b is the length 11 of example.com, and 01bb is
// port 443.
const std::string kConnectExample = "050100030b" + Hex("example.com") + "01bb";

// A failure carries no real bound address: type 1, four zero bytes and port 0, ten bytes in all.
// The code is given as two hex digits.
std::string FailureReply(std::string_view code) {
    return "05" + std::string(code) +
           "0001"
           "00000000"
           "0000";
}

// Every test gets its own server, destination, World and io thread. Everything the io thread uses
// is set up before it starts, and it is joined before anything is torn down.
class Socks5Server : public ::testing::Test {
protected:
    void SetUp() override {
        auto sink = std::make_shared<RecordingSink>(world_);
        auto logger = std::make_shared<spdlog::logger>("socks5-server-test", sink);
        logger->set_pattern("%v");
        // The limits are copied into the configuration here, so a derived fixture has to change
        // them in its constructor. The dial function holds World by shared pointer and needs
        // nothing else of the fixture.
        auto server = Server::Make(ServerConfig{
            .dial = [world = world_](
                        RequestContext ctx, std::string network,
                        std::string address) { return FakeDial(world, std::move(ctx), std::move(network), std::move(address)); },
            .resolver = manager::NullDnsResolveStep(),
            .rewriter = rewriter::RewriteStep(),
            .logger = logger,
            .limits = limits_,
        });
        // A failure here skips the test body but not TearDown, which then finds no thread to join.
        ASSERT_TRUE(server) << server.error().Text();
        world_->upstreamPort = upstream_.local_endpoint().port();
        server_ = std::make_shared<const Server>(std::move(*server));
        // Both accept loops are queued before the thread starts; with no work in the context,
        // run() would return at once.
        asio::co_spawn(io_, AcceptClients(service_, server_, world_), asio::detached);
        asio::co_spawn(io_, AcceptUpstream(upstream_, world_), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }

    void TearDown() override {
        // Stopping abandons the suspended coroutines, which are destroyed along with io_. Once the
        // join is done, the test thread may touch the accepted list.
        io_.stop();
        if (thread_.joinable()) thread_.join();
        // The sockets belong to io_ and must go before it.
        world_->accepted.clear();
    }

    // To be called before Connect: the dial and the upstream each take a copy when they start, and
    // later changes don't reach them.
    void SetScript(Script script) {
        std::lock_guard lock(world_->mutex);
        world_->script = std::move(script);
    }

    // Needed between two clients of one test, and before SetScript, because it clears the script
    // as well.
    void Reset() {
        std::lock_guard lock(world_->mutex);
        world_->Forget();
    }

    // Runs what the client has started until it is done.  The guard only
    // keeps a faulty service from hanging the test: the socket is then closed
    // so that nothing is left pending, and false is returned.
    bool RunClient(tcp::socket& s) {
        // A context that has run out of work stays stopped, and without the restart run_for would
        // return at once without reading anything.
        clientIo_.restart();
        clientIo_.run_for(kHangGuard);
        // The context counts as stopped when its work ran out, not when the time did, so this
        // tells a finished client from a stuck one.
        if (clientIo_.stopped()) return true;
        s.close();
        clientIo_.restart();
        // The coroutines refer to the caller's socket and strings, so the aborted operations are
        // run to their end before those can go out of scope.
        clientIo_.run();
        return false;
    }

    std::string ReadExactly(tcp::socket& s, std::size_t n) {
        std::string out;
        asio::co_spawn(clientIo_, ReadSome(s, n, out), asio::detached);
        // The marker tells a stall from an early end: a connection that closes too soon just gives
        // fewer bytes.
        if (!RunClient(s)) out += "(still waiting)";
        return out;
    }

    // Everything until the service ends the connection.
    std::string ReadToEnd(tcp::socket& s) {
        std::string out;
        asio::co_spawn(clientIo_, ReadUntilEnd(s, out), asio::detached);
        // Without the marker, a service that sent the right bytes but never closed the connection
        // would pass.
        if (!RunClient(s)) out += "(still open)";
        return out;
    }

    tcp::socket Connect() {
        tcp::socket s(clientIo_);
        // Returns once the system has made the connection, possibly before AcceptClients has seen
        // it. A test that needs the accepted stream therefore waits for an answer first. A failed
        // connect throws and fails the test.
        s.connect(service_.local_endpoint());
        return s;
    }

    // Greets, asks for a CONNECT to example.com:443 with `behind` in the same
    // write, and reads the success reply, which has an IPv4 bound address.
    std::string Handshake(tcp::socket& s, std::string_view behind = "") {
        Send(s, Raw(kGreeting + kConnectExample).append(behind));
        // Two bytes of method choice and ten of reply: 4 of head, 4 of address, 2 of port. Reading
        // exactly 12 leaves anything the destination has already sent for the next read.
        return Hex(ReadExactly(s, 2 + 10));
    }

    // The predicate is checked under the lock, before the first sleep and after each wake-up, so a
    // change made earlier is not missed. It must not lock World itself. The result is false if the
    // condition still doesn't hold after 30 s.
    template <typename Pred>
    bool WaitUntil(Pred done) {
        std::unique_lock lock(world_->mutex);
        return world_->changed.wait_for(lock, kHangGuard, [&] { return done(*world_); });
    }

    bool WaitServed() {
        // Compares with exactly 1, so a test that serves several clients in turn needs a Reset
        // before each.
        return WaitUntil([](const World& w) { return w.served == 1; });
    }

    // Returns a copy and takes the lock itself, so it must not be called by a test that is holding
    // it.
    std::vector<std::string> Lines() {
        std::lock_guard lock(world_->mutex);
        return world_->lines;
    }

    std::string SuccessReply() {
        std::lock_guard lock(world_->mutex);
        // To be called after the upstream has noted its peer, since before that the port is 0. The
        // high byte goes first, as on the wire: port 8000 gives 1f40.
        const std::array<std::byte, 2> port{static_cast<std::byte>(world_->upstreamPeer.port() >> 8),
                                            static_cast<std::byte>(world_->upstreamPeer.port() & 0xFF)};
        return "0500"
               "05000001"
               "7f000001" +
               test::ToHex(port);
    }

    // Stops the service during a dial, then connects a second client to the stopped service. Both
    // clients must get code 04 and both must leave the same log line, but only the first may reach
    // the dial function.
    void ExpectTheStopEndsTheDial(Script script) {
        const std::string canceled = net::FromErrorCode(asio::error::operation_aborted).Text();
        const std::string line = "[ERR] socks: Failed to handle request: Connect to example.com (<nil>):443 failed: " + canceled;
        SetScript(script);
        auto s = Connect();
        Send(s, Raw(kGreeting + kConnectExample));
        // Waits until the dial has really begun; a stop before that would test the second half
        // twice.
        ASSERT_TRUE(WaitUntil([](const World& w) { return w.dials == 1; }));
        EXPECT_EQ(server_->DialCount(), 1u);
        // Posted so that it runs on the io thread along with the service's coroutines. The handler
        // keeps the server alive through its own shared pointer.
        asio::post(io_, [server = server_] { server->StopDials(); });
        // The client hasn't ended its side, so the reply and the close both come from the service.
        EXPECT_EQ(Hex(ReadToEnd(s)), "0500" + FailureReply("04"));
        ASSERT_TRUE(WaitServed());
        EXPECT_EQ(Lines(), std::vector<std::string>{line});
        EXPECT_EQ(server_->DialCount(), 0u);

        Reset();
        // The same script again: if a dial were started now, it would stall and the reply would
        // not come promptly.
        SetScript(script);
        auto late = Connect();
        Send(late, Raw(kGreeting + kConnectExample));
        EXPECT_EQ(Hex(ReadToEnd(late)), "0500" + FailureReply("04"));
        ASSERT_TRUE(WaitServed());
        EXPECT_EQ(Lines(), std::vector<std::string>{line});
        // Locked only after Lines(), which takes the same mutex.
        std::lock_guard lock(world_->mutex);
        EXPECT_EQ(world_->dials, 0) << "a dial started after the stop";
    }

    ServiceLimits limits_{};
    std::shared_ptr<const Server> server_;
    // Declared ahead of the acceptors, so that it is destroyed after the sockets that depend on
    // it.
    asio::io_context io_;
    asio::io_context clientIo_;  // the client side, run from the test thread
    // Port 0 lets the system pick a free port, so tests running side by side don't collide. The
    // real one is read back from local_endpoint().
    tcp::acceptor service_{io_, tcp::endpoint(kLoopback, 0)};
    tcp::acceptor upstream_{io_, tcp::endpoint(kLoopback, 0)};
    std::shared_ptr<World> world_ = std::make_shared<World>();
    std::thread thread_;
};

// One row of the protocol table. The dial failure is never empty in any row, so a CONNECT ends at
// the dial and no relay starts.
struct ProtocolCase {
    std::string name;
    std::string send;      // hex, in one write; then the client ends its side
    std::string received;  // hex of all the client gets before the service closes
    // Empty means that the service must log nothing at all, which is checked just as strictly as a
    // line.
    std::vector<std::string> lines{};
    std::string dialFailure = "dial tcp: i/o timeout";
    std::string dialAddress{};  // what the dial function is given; empty: never called
    std::string hostname{};     // the request context's entry at the dial
};

// Fixed rows for each stage of the exchange, followed by one row for each dial failure text.
std::vector<ProtocolCase> ProtocolCases() {
    const std::string handle = "[ERR] socks: Failed to handle request: ";
    // A name is logged with <nil> in parentheses behind it, while a row with an IP address shows
    // the address alone.
    const std::string example = "Connect to example.com (<nil>):443 failed: ";
    const std::string accepted = "0500";
    const std::string ipv4 =
        "05010001"
        "c000020a"
        "01bb";
    const std::string ipv6 =
        "05010004"
        "20010db8000000000000000000000001"
        "01bb";
    const std::string mapped =
        "05010004"
        "00000000000000000000ffffc0000201"
        "01bb";

    // An end inside the greeting is logged, an end inside the request is not. EOF means that
    // nothing of the awaited field came, unexpected EOF that part of it did: 050200 announces two
    // methods and brings one. BIND and UDP ASSOCIATE get code 07 without a line, command 9 gets
    // the same code with one. The HTTP row logs 71, the value of its first character, G.
    std::vector<ProtocolCase> cases = {
        {.name = "client connects and closes", .send = "", .received = "", .lines = {"[ERR] socks: Failed to get version byte: EOF"}},
        {.name = "SOCKS4 client gets nothing back",
         .send = "04010050"
                 "7f000001"
                 "00",
         .received = "",
         .lines = {"[ERR] socks: Unsupported SOCKS version: [4]"}},
        {.name = "HTTP client",
         .send = Hex("GET / HTTP/1.0\r\n\r\n"),
         .received = "",
         .lines = {"[ERR] socks: Unsupported SOCKS version: [71]"}},
        {.name = "end before the method count",
         .send = "05",
         .received = "",
         .lines = {"[ERR] socks: Failed to authenticate: Failed to get auth methods: EOF"}},
        {.name = "end inside the methods",
         .send = "050200",
         .received = "",
         .lines = {"[ERR] socks: Failed to authenticate: Failed to get auth methods: unexpected EOF"}},
        {.name = "only user name and password offered",
         .send = "050102",
         .received = "05ff",
         .lines = {"[ERR] socks: Failed to authenticate: No supported authentication mechanism"}},
        {.name = "method count 0",
         .send = "0500",
         .received = "05ff",
         .lines = {"[ERR] socks: Failed to authenticate: No supported authentication mechanism"}},
        {.name = "methods 02 00: 00 is taken; end before the request", .send = "05020200", .received = accepted},
        {.name = "end inside the request head", .send = kGreeting + "0501", .received = accepted},
        {.name = "end inside the name",
         .send = kGreeting +
                 "05010003"
                 "0b" +
                 Hex("exam"),
         .received = accepted},
        {.name = "end inside the port",
         .send = kGreeting + "05010001"
                             "c000020a"
                             "01",
         .received = accepted},
        {.name = "request version 4 gets no reply",
         .send = kGreeting + "04010001"
                             "c000020a"
                             "01bb",
         .received = accepted},
        {.name = "address type 2",
         .send = kGreeting + "05010002"
                             "00000000"
                             "0000",
         .received = accepted + "05080001"
                                "00000000"
                                "0000"},
        {.name = "BIND",
         .send = kGreeting + "05020001"
                             "c000020a"
                             "01bb",
         .received = accepted + FailureReply("07")},
        {.name = "UDP ASSOCIATE",
         .send = kGreeting + "05030001"
                             "c000020a"
                             "01bb",
         .received = accepted + FailureReply("07")},
        {.name = "command 9",
         .send = kGreeting + "05090001"
                             "c000020a"
                             "01bb",
         .received = accepted + FailureReply("07"),
         .lines = {handle + "Unsupported command: 9"}},

        {.name = "CONNECT to a name",
         .send = kGreeting + kConnectExample,
         .received = accepted + FailureReply("04"),
         .lines = {handle + example + "dial tcp: i/o timeout"},
         .dialAddress = "example.com:443",
         .hostname = "example.com:443"},
        {.name = "non-zero RSV is accepted",
         .send = kGreeting + "0501ff030b" + Hex("example.com") + "01bb",
         .received = accepted + FailureReply("04"),
         .lines = {handle + example + "dial tcp: i/o timeout"},
         .dialAddress = "example.com:443",
         .hostname = "example.com:443"},
        {.name = "CONNECT to an IPv4 address",
         .send = kGreeting + ipv4,
         .received = accepted + FailureReply("04"),
         .lines = {handle + "Connect to 192.0.2.10:443 failed: dial tcp: i/o timeout"},
         .dialAddress = "192.0.2.10:443",
         .hostname = "192.0.2.10:443"},
        {.name = "CONNECT to an IPv6 address",
         .send = kGreeting + ipv6,
         .received = accepted + FailureReply("04"),
         .lines = {handle + "Connect to 2001:db8::1:443 failed: dial tcp: i/o timeout"},
         .dialAddress = "[2001:db8::1]:443",
         .hostname = "[2001:db8::1]:443"},
        {.name = "CONNECT to an IPv4-mapped IPv6 address",
         .send = kGreeting + mapped,
         .received = accepted + FailureReply("04"),
         .lines = {handle + "Connect to 192.0.2.1:443 failed: dial tcp: i/o timeout"},
         .dialAddress = "192.0.2.1:443",
         .hostname = "192.0.2.1:443"},
        // A name that would start a log line of its own and drive a terminal.
        {.name = "CONNECT to a name with control characters",
         .send = kGreeting + "0501000307"
                             "610a621b5b324a"
                             "01bb",
         .received = accepted + FailureReply("04"),
         .lines = {handle + "Connect to a\\nb\\x1b[2J (<nil>):443 failed: dial tcp: i/o timeout"},
         .dialAddress = "a\nb\x1b[2J:443",
         .hostname = "a\nb\x1b[2J:443"},
        {.name = "CONNECT to an empty name",
         .send = kGreeting + "0501000300"
                             "01bb",
         .received = accepted + FailureReply("04"),
         .lines = {handle + "Connect to <nil>:443 failed: dial tcp: i/o timeout"},
         .dialAddress = ":443",
         .hostname = ":443"},
    };

    // The reply code comes from the dial failure's text alone.
    const std::pair<std::string, std::string> failures[] = {
        {"dial tcp 127.0.0.1:9: connect: connection refused", "05"},
        {"dial tcp: connect: network is unreachable", "03"},
        {"socks connect tcp: unknown error network unreachable", "04"},
        {"network is unreachable, then refused", "05"},
        {"cant parse proxy url: invalid proxy", "04"},
        {"text with {braces} and 100%", "04"},
    };
    // A text with "refused" gives 05, even when "network is unreachable" stands before it; that
    // phrase alone gives 03. "network unreachable" lacks the "is" and gets 04 like the rest. The
    // braces and the percent sign must reach the log unchanged, so the text can't be used as a
    // format string.
    for (const auto& [text, code] : failures) {
        cases.push_back({.name = "dial fails with \"" + text + "\"",
                         .send = kGreeting + kConnectExample,
                         .received = accepted + FailureReply(code),
                         .lines = {handle + example + text},
                         .dialFailure = text,
                         .dialAddress = "example.com:443",
                         .hostname = "example.com:443"});
    }
    return cases;
}

TEST_F(Socks5Server, ProtocolTable) {
    for (const auto& c : ProtocolCases()) {
        SCOPED_TRACE(c.name);
        Reset();
        SetScript({.dialFailure = c.dialFailure});

        auto s = Connect();
        if (!c.send.empty()) Send(s, Raw(c.send));
        // The service then meets an end of stream where a row breaks off, instead of waiting for
        // more. The client can still read the answer.
        s.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(Hex(ReadToEnd(s)), c.received);
        ASSERT_TRUE(WaitServed()) << "the service did not end";

        std::lock_guard lock(world_->mutex);
        EXPECT_EQ(world_->lines, c.lines);
        // An empty address is free to mean that no dial happens, since even the row with the empty
        // name dials ":443".
        if (c.dialAddress.empty()) {
            EXPECT_EQ(world_->dials, 0);
        } else {
            EXPECT_EQ(world_->dials, 1);
            EXPECT_EQ(world_->network, "tcp");
            EXPECT_EQ(world_->address, c.dialAddress);
            EXPECT_EQ(world_->hostname, c.hostname);
        }
    }
}

// The "hello" arrives in the same write as the request, before there is an upstream connection.
// The service has to keep it through the dial and pass it on ahead of " world".
TEST_F(Socks5Server, BytesBehindTheRequestReachUpstreamFirst) {
    SetScript({});
    auto s = Connect();
    std::string reply = Handshake(s, "hello");
    Send(s, " world");
    // The end of the client's side must travel through the relay; without it upstreamEnded would
    // never be set.
    s.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(WaitUntil([](const World& w) { return w.upstreamEnded; }));
    EXPECT_EQ(ReadToEnd(s), "");
    ASSERT_TRUE(WaitServed());

    // The bound address is the local end of the upstream connection.
    EXPECT_EQ(reply, SuccessReply());
    std::lock_guard lock(world_->mutex);
    EXPECT_EQ(world_->upstreamReceived, "hello world");
    EXPECT_EQ(world_->address, "example.com:443");
    EXPECT_TRUE(world_->lines.empty());
}

TEST_F(Socks5Server, UpstreamEndLeavesTheClientSending) {
    SetScript({.upstreamSends = "bye", .upstreamHalfCloses = true});
    auto s = Connect();
    Handshake(s);
    // The client sees the end of the stream ...
    EXPECT_EQ(ReadToEnd(s), "bye");
    // ... while what it still sends goes through, until it ends too.
    Send(s, "still here");
    ASSERT_TRUE(WaitUntil([](const World& w) { return w.upstreamReceived == "still here"; }));
    {
        // With one direction over, the other must be untouched: the upstream has seen no end and
        // ServeConn is still running.
        std::lock_guard lock(world_->mutex);
        EXPECT_FALSE(world_->upstreamEnded);
        EXPECT_EQ(world_->served, 0);
    }
    // The second direction ends here, and only then may ServeConn return.
    s.shutdown(tcp::socket::shutdown_send);
    ASSERT_TRUE(WaitServed());
    ASSERT_TRUE(WaitUntil([](const World& w) { return w.upstreamEnded; }));
    EXPECT_TRUE(Lines().empty());
}

// One MiB goes to an echoing destination and back, far more than one buffer holds, and must arrive
// complete and in order at both ends.
TEST_F(Socks5Server, LargeTransferBothWays) {
    SetScript({.upstreamEchoes = true});
    const auto data = test::RandomBytes(1 << 20, 7);
    const std::string bytes(reinterpret_cast<const char*>(data.data()), data.size());

    auto s = Connect();
    // Part of the data rides in the request's write, the rest follows.
    Handshake(s, std::string_view(bytes).substr(0, 1000));
    std::string echoed;
    // Reading and sending run together. Sending everything first could fill the socket buffers in
    // both directions, and then neither side would get any further.
    asio::co_spawn(clientIo_, ReadUntilEnd(s, echoed), asio::detached);
    asio::co_spawn(clientIo_, SendAndEnd(s, std::string_view(bytes).substr(1000)), asio::detached);
    ASSERT_TRUE(RunClient(s)) << "the transfer did not end";
    ASSERT_TRUE(WaitServed());

    // Compared inside EXPECT_TRUE so that a failure prints two sizes rather than a megabyte of
    // bytes.
    EXPECT_TRUE(echoed == bytes) << "echoed " << echoed.size() << " of " << bytes.size() << " bytes";
    std::lock_guard lock(world_->mutex);
    EXPECT_TRUE(world_->upstreamReceived == bytes) << "upstream got " << world_->upstreamReceived.size() << " bytes";
    EXPECT_TRUE(world_->lines.empty());
}

// Closing the client's stream from outside must end the relay in both directions: ServeConn
// returns, the abort is logged and the upstream sees its connection end.
TEST_F(Socks5Server, ClosedFromOutsideDuringTheRelay) {
    SetScript({.upstreamEchoes = true});
    auto s = Connect();
    Handshake(s);
    Send(s, "ping");
    ASSERT_EQ(ReadExactly(s, 4), "ping");  // the relay runs both ways

    // The accepted list belongs to the io thread, so the close is posted there instead of being
    // made from the test thread.
    asio::post(io_, [world = world_] { world->accepted.back()->Close(); });
    ASSERT_TRUE(WaitServed());
    ASSERT_TRUE(WaitUntil([](const World& w) { return w.upstreamEnded; })) << "the upstream was not closed";
    EXPECT_EQ(ReadToEnd(s), "");
    EXPECT_EQ(Lines(), std::vector<std::string>{"[ERR] socks: Failed to handle request: " +
                                                net::FromErrorCode(asio::error::operation_aborted).Text()});
}

TEST_F(Socks5Server, ClosedFromOutsideDuringTheDial) {
    SetScript({.closeClientInDial = true});
    auto s = Connect();
    Send(s, Raw(kGreeting + kConnectExample));
    // Only the answer to the greeting gets through, as the stream is closed before a reply to the
    // request can be written.
    EXPECT_EQ(Hex(ReadToEnd(s)), "0500");
    ASSERT_TRUE(WaitServed());
    // The dial succeeded, so its connection is closed when the reply can't go out.
    ASSERT_TRUE(WaitUntil([](const World& w) { return w.upstreamEnded; })) << "the upstream was not closed";
    // The reply is started on a socket that is already closed, which gives bad_descriptor. The
    // abort error in the relay test belongs to operations under way at the moment of the close.
    EXPECT_EQ(Lines(), std::vector<std::string>{"[ERR] socks: Failed to handle request: Failed to send reply: " +
                                                net::FromErrorCode(asio::error::bad_descriptor).Text()});
}

// A stop of the service ends a dial under way at once; the client, still
// connected, hears of the failure.  A dial asked for after the stop fails at
// once without being started.
TEST_F(Socks5Server, StopEndsADialWaitingOnSomething) { ExpectTheStopEndsTheDial({.dialHangs = true}); }

// The signal lands while the dial waits on nothing a cancellation reaches:
// it ends at its next wait.
TEST_F(Socks5Server, StopEndsADialBetweenItsWaits) { ExpectTheStopEndsTheDial({.dialSpins = true}); }

// The same service with limits short enough to wait for, yet far above what
// a live peer takes on a loaded machine: a handshake takes milliseconds, and
// the slow destination below drips a byte every 100 ms.
class Socks5ServerLimits : public Socks5Server {
protected:
    // The constructor runs before SetUp, which passes these values to the server.
    Socks5ServerLimits() { limits_ = {.handshake = 1s, .idleAfterEnd = 2s}; }
};

// The same breaks as in the protocol table, but the client stays connected and says nothing. The
// service has to give up after the handshake limit of 1 s, with i/o timeout in the place of EOF. A
// stall inside the request is again not logged.
TEST_F(Socks5ServerLimits, StalledHandshakesEnd) {
    struct Case {
        std::string name, send, received;
        std::vector<std::string> lines;
    };
    const Case cases[] = {
        {"sends nothing", "", "", {"[ERR] socks: Failed to get version byte: i/o timeout"}},
        {"stops after the version byte", "05", "", {"[ERR] socks: Failed to authenticate: Failed to get auth methods: i/o timeout"}},
        {"stops inside the methods", "0502", "", {"[ERR] socks: Failed to authenticate: Failed to get auth methods: i/o timeout"}},
        {"stops inside the request",
         kGreeting +
             "05010003"
             "0b" +
             Hex("exam"),
         "0500",
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Reset();
        auto s = Connect();
        if (!c.send.empty()) Send(s, Raw(c.send));
        // The client keeps its side open: the service ends the connection.
        EXPECT_EQ(Hex(ReadToEnd(s)), c.received);
        ASSERT_TRUE(WaitServed());
        EXPECT_EQ(Lines(), c.lines);
        // No script is set because none of these clients may get as far as a dial.
        std::lock_guard lock(world_->mutex);
        EXPECT_EQ(world_->dials, 0);
    }
}

TEST_F(Socks5ServerLimits, ManySilentClientsAreLetGo) {
    constexpr int kClients = 50;
    // Holding the sockets keeps the clients connected, so each connection has to be ended by the
    // service. They are open together, so their limits run side by side and not one after another.
    std::vector<tcp::socket> clients;
    for (int i = 0; i < kClients; ++i) clients.push_back(Connect());
    // WaitServed looks for a count of 1, so this test brings its own condition.
    ASSERT_TRUE(WaitUntil([](const World& w) { return w.served == kClients; }));
    EXPECT_EQ(Lines(), std::vector<std::string>(kClients, "[ERR] socks: Failed to get version byte: i/o timeout"));
}

// Once one direction has ended, silence in the other is cut off after 2 s and logged as a timeout.
// The first two blocks try this from either side; the third shows that a slow answer gets through
// without a line.
TEST_F(Socks5ServerLimits, OneDirectionEndedThenTheOtherQuiet) {
    const std::vector<std::string> timeout{"[ERR] socks: Failed to handle request: i/o timeout"};
    {
        SCOPED_TRACE("the client has ended; the destination neither answers nor closes");
        Reset();
        SetScript({.upstreamHolds = true});
        auto s = Connect();
        Handshake(s, "request");
        s.shutdown(tcp::socket::shutdown_send);
        // Nothing comes from the destination, so the read ends only because the service closes the
        // connection.
        EXPECT_EQ(ReadToEnd(s), "");
        ASSERT_TRUE(WaitServed());
        EXPECT_EQ(Lines(), timeout);
    }
    {
        SCOPED_TRACE("the destination has ended; the client stays open and silent");
        Reset();
        SetScript({.upstreamSends = "bye", .upstreamHalfCloses = true});
        auto s = Connect();
        Handshake(s);
        // The client gets the data and the end of the stream but never ends its own side, which
        // leaves the limit to finish the connection.
        EXPECT_EQ(ReadToEnd(s), "bye");
        ASSERT_TRUE(WaitServed());
        EXPECT_EQ(Lines(), timeout);
    }
    {
        SCOPED_TRACE("the client has ended; a slow destination answers a byte at a time within the limit");
        Reset();
        // Fourteen characters 100 ms apart take about 1.4 s, and no gap comes near the limit of 2
        // s.
        SetScript({.upstreamDrips = "slow but alive", .dripEvery = 100ms});
        auto s = Connect();
        Handshake(s, "request");
        s.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(ReadToEnd(s), "slow but alive");
        ASSERT_TRUE(WaitServed());
        EXPECT_EQ(Lines(), std::vector<std::string>{});
    }
}

// Leaves out one part at a time with the other three in place, so each message can only be about
// the missing one. Make reports the problem in its result.
TEST(Socks5ServerMake, RefusesAnIncompleteConfiguration) {
    auto logger = std::make_shared<spdlog::logger>("unused");
    // Never run: it only has to be there, so that Make accepts it as a dial function.
    auto dial = [](RequestContext, std::string, std::string) -> asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> {
        co_return net::Fail("unused");
    };
    auto noDial = Server::Make(
        ServerConfig{.dial = nullptr, .resolver = manager::NullDnsResolveStep(), .rewriter = rewriter::RewriteStep(), .logger = logger});
    ASSERT_FALSE(noDial);
    EXPECT_EQ(noDial.error().Text(), "no dial function");
    auto noLogger = Server::Make(
        ServerConfig{.dial = dial, .resolver = manager::NullDnsResolveStep(), .rewriter = rewriter::RewriteStep(), .logger = nullptr});
    ASSERT_FALSE(noLogger);
    EXPECT_EQ(noLogger.error().Text(), "no logger");
    auto noResolver = Server::Make(ServerConfig{.dial = dial, .resolver = nullptr, .rewriter = rewriter::RewriteStep(), .logger = logger});
    ASSERT_FALSE(noResolver);
    EXPECT_EQ(noResolver.error().Text(), "no name resolver");
    auto noRewriter =
        Server::Make(ServerConfig{.dial = dial, .resolver = manager::NullDnsResolveStep(), .rewriter = nullptr, .logger = logger});
    ASSERT_FALSE(noRewriter);
    EXPECT_EQ(noRewriter.error().Text(), "no rewriter");
    // The complete set must be accepted; otherwise the refusals above could have had some other
    // cause.
    EXPECT_TRUE(Server::Make(
        ServerConfig{.dial = dial, .resolver = manager::NullDnsResolveStep(), .rewriter = rewriter::RewriteStep(), .logger = logger}));
}

TEST(Socks5ServerCodec, SuccessReplyCarriesTheBoundAddress) {
    struct Case {
        std::string ip;
        std::uint16_t port;
        std::string reply;
    };
    const Case cases[] = {
        {"127.0.0.1", 8000,
         "05000001"
         "7f000001"
         "1f40"},
        {"::ffff:127.0.0.2", 1,
         "05000001"
         "7f000002"
         "0001"},
        {"2001:db8::1", 443,
         "05000004"
         "20010db8000000000000000000000001"
         "01bb"},
        {"::1", 65535,
         "05000004"
         "00000000000000000000000000000001"
         "ffff"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(test::ToHex(EncodeReply(0, tcp::endpoint(asio::ip::make_address(c.ip), c.port)).Bytes()), c.reply) << c.ip;
    }
}

}  // namespace
}  // namespace hollowgate::socks5
