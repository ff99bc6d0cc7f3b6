/*
 * Runs the SOCKS5 client against a scripted proxy on loopback and checks the exact bytes, the
 * error texts and who closes the tunnel. A table gives each case the client's settings, the hex
 * the proxy sends and the expected result. For each case the test spawns the proxy coroutine and
 * then drives the client, whose dialer connects to that proxy and wraps the socket in a stream
 * that notes writes and closing in a log shared with the test. The proxy collects what arrives on
 * its own side, so logged and delivered bytes can be compared. The acceptor has to listen before
 * the client dials, and closing it at the end of a case frees a proxy still waiting in accept. A
 * second test covers arguments refused when the client is made.
 */
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/write.hpp>
#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "net/io.hpp"
#include "net/tcp_stream.hpp"
#include "socks5/client.hpp"
#include "support/peers.hpp"

namespace hollowgate::socks5 {
namespace {

using asio::ip::tcp;
using namespace std::chrono_literals;

// Gives the bytes of a text as hex digits, so scripts can be put together by joining strings:
// "user" becomes 75736572.
std::string Hex(std::string_view text) { return test::ToHex(test::Bytes(text)); }

// What happened to the tunnel: the dialer's arguments, each Write call on its
// own (every message must go out in one write), and whether the client closed it.
struct TunnelLog {
    // Expected true in every case, even for a destination with a bad port, since the client opens
    // the tunnel before it reports that error.
    bool dialed = false;
    std::string network;
    std::string target;
    std::vector<std::string> writes;
    // Set by an explicit Close call alone; a stream that is merely destroyed leaves it false.
    bool closed = false;
};

// Passes everything through to the inner stream and notes writes and closing on the way. The log
// is shared, so the test can still read it after the client has destroyed the stream.
class RecordingStream final : public net::Stream {
public:
    RecordingStream(std::unique_ptr<net::Stream> inner, std::shared_ptr<TunnelLog> log) : inner_(std::move(inner)), log_(std::move(log)) {}

    asio::awaitable<net::Result<std::size_t>> ReadSome(std::span<std::byte> buf) override { co_return co_await inner_->ReadSome(buf); }
    asio::awaitable<net::Result<void>> Write(std::span<const std::byte> data) override {
        // Logged before the write is forwarded, so an attempt that fails is recorded too. One
        // entry per call makes a message split over two writes fail the comparison even when the
        // bytes add up.
        log_->writes.push_back(test::ToHex(data));
        co_return co_await inner_->Write(data);
    }
    void Close() override {
        log_->closed = true;
        inner_->Close();
    }
    net::Result<tcp::endpoint> LocalEndpoint() const override { return inner_->LocalEndpoint(); }
    net::Result<tcp::endpoint> RemoteEndpoint() const override { return inner_->RemoteEndpoint(); }

private:
    std::unique_ptr<net::Stream> inner_;
    std::shared_ptr<TunnelLog> log_;
};

// Stands in for the tunnel: whatever the target, it leads to the scripted
// proxy on loopback, so the target is only recorded.
asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> DialScripted(std::uint16_t port, std::shared_ptr<TunnelLog> log,
                                                                        std::string failure, std::string network, std::string target) {
    // The arguments are recorded before anything can fail, so a refused dial can still be checked
    // for the network and target it was given.
    log->dialed = true;
    log->network = std::move(network);
    log->target = std::move(target);
    // An empty text means the dial goes ahead; any other text becomes the error and no connection
    // is made.
    if (!failure.empty()) co_return net::Fail(failure);
    tcp::socket s(co_await asio::this_coro::executor);
    auto [ec] = co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), net::kUseTuple);
    if (ec) co_return net::Fail(net::FromErrorCode(ec));
    // The recording stream owns the TCP stream, which owns the socket, so the client receives the
    // whole chain as one pointer.
    co_return std::make_unique<RecordingStream>(std::make_unique<net::TcpStream>(std::move(s)), log);
}

// The remote proxy: sends its whole script at once (the client must read
// exactly what each step needs), optionally ends its sending side, and keeps
// everything it receives until the client goes.
asio::awaitable<void> ScriptedProxy(tcp::acceptor& acceptor, std::vector<std::byte> replies, bool hangUp, std::string& received) {
    // The acceptor and the received string are references to locals of the test loop, so both must
    // outlive this coroutine's use of them.
    auto [ec, s] = co_await acceptor.async_accept(net::kUseTuple);
    // Accept fails when the acceptor is closed without a connection, as when the dial is refused;
    // the received text then stays empty, which matches a case with no expected writes.
    if (ec) co_return;
    // The script goes out before any request is read, so replies to later steps are already
    // waiting while the client handles earlier ones. A client that reads too much at one step
    // would lose bytes of the next.
    if (!replies.empty()) co_await asio::async_write(s, asio::buffer(replies), net::kUseTuple);
    std::error_code ignored;
    // Closes the sending side only: the client reads the replies and then end of stream, while
    // this side can go on receiving. Without it a cut-off script would end in a timeout instead of
    // an EOF error.
    if (hangUp) s.shutdown(tcp::socket::shutdown_send, ignored);
    std::vector<std::byte> buf(4096);
    for (;;) {
        auto [rec, n] = co_await s.async_read_some(asio::buffer(buf), net::kUseTuple);
        // The client closing its end arrives here as an error, which is the normal way out of the
        // loop.
        if (rec) break;
        received += test::ToHex(std::span(buf).first(n));
    }
}

// One row of the table: settings, proxy script and expectations. Rows name only what differs from
// the defaults, and designated initializers must follow the order of declaration, so moving a
// field here can break rows that set it.
struct Case {
    std::string name{};
    std::string proxyHost = "127.0.0.1:1080";
    std::string user = "user";
    std::string password = "pass";
    std::string network = "tcp";
    std::string destination = "example.com:80";
    std::string dialFailure{};  // the dialer fails with this text when set
    std::string replies{};      // hex the proxy sends
    bool hangUp = true;         // the proxy ends its side after the replies
    // Handed to the client as its time limit. The default leaves ample room for a loopback
    // exchange; the timeout cases shorten it to 100 or 150 ms.
    std::chrono::milliseconds limit = 5s;
    std::chrono::milliseconds pause = 0ms;  // wait after success before reading on
    // Matches the default proxy address, so a row that changes the proxy host has to set this as
    // well.
    std::string target = "127.0.0.1:1080";  // what the tunnel was asked to reach
    std::vector<std::string> writes{};      // hex of each write on the tunnel
    // Also decides the expected closing: an error text without a dial failure means the client
    // must have closed the tunnel itself.
    std::string error{};                    // the exact failure; empty for success
    // Its length also sets how much is read after success: "6869" makes the test read two bytes.
    std::string destinationBytes{};         // hex read through the tunnel after success
};

// What one run produced, in the same form as the expectations; an empty error means the connection
// succeeded.
struct Outcome {
    std::string error;
    std::string destinationBytes;
    bool closedByClient = false;
};

// Builds a client whose dialer leads to the scripted proxy on the given port. Returns null when
// the client refuses its settings, which the caller turns into an error text.
std::unique_ptr<Client> MakeClient(const Case& c, std::uint16_t port, std::shared_ptr<TunnelLog> log) {
    // The password is marked as present in every case, so an empty one is tested as given but
    // empty, not as missing.
    ProxyUrl url{.scheme = "socks5", .user = c.user, .password = c.password, .hasPassword = true, .host = c.proxyHost};
    auto client = Client::Make(
        url,
        [port, log, failure = c.dialFailure](std::string network, std::string target) {
            // The lambda is not a coroutine itself; it passes its captures by value, so the
            // dialing coroutine holds its own copies across suspension.
            return DialScripted(port, log, failure, std::move(network), std::move(target));
        },
        c.limit);
    if (!client) return nullptr;
    return std::make_unique<Client>(std::move(*client));
}

// Waits without blocking the thread, so other work on the same context, such as a time limit still
// running, can go off during the pause.
asio::awaitable<void> Sleep(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(net::kUseTuple);
}

// The outcome and the client live on the heap: a large coroutine frame here
// sets off a false -Wmismatched-new-delete in g++ 12.
asio::awaitable<Outcome> RunCase(const Case& c, tcp::acceptor& acceptor, std::shared_ptr<TunnelLog> log) {
    auto out = std::make_unique<Outcome>();
    auto client = MakeClient(c, acceptor.local_endpoint().port(), log);
    if (!client) {
        // No row expects this text, so a client that can't be made shows up as a failed
        // comparison.
        out->error = "client could not be made";
        co_return *out;
    }
    auto stream = co_await client->Connect(c.network, c.destination);
    // Taken before the Close further down, which goes through the same recording stream and would
    // mark every successful case as closed.
    out->closedByClient = log->closed;
    if (stream) {
        // With a limit of 50 ms and a pause of 300 ms, a limit still in force after the exchange
        // would have expired before the read below.
        if (c.pause > 0ms) co_await Sleep(c.pause);
        // Two hex digits stand for one byte. A row without expected bytes gets an empty buffer and
        // so expects an empty result.
        std::vector<std::byte> rest(c.destinationBytes.size() / 2);
        // These bytes directly follow the proxy's reply in the script. If the client left part of
        // the bound address unread, or read past it, the wrong bytes would turn up here.
        auto r = co_await net::ReadFull(**stream, rest);
        // A failed read puts its error text in the same field, so the comparison in the test
        // prints the cause.
        out->destinationBytes = r ? test::ToHex(rest) : "read failed: " + r.error().Text();
        (*stream)->Close();
    } else {
        out->error = stream.error().Text();
    }
    std::error_code ignored;
    acceptor.close(ignored);  // a case that never connects leaves the accept waiting
    co_return *out;
}

// Builds the table: first successful exchanges, then failures before any SOCKS5 byte, then
// failures at each step of the exchange, then the forms of addresses in error texts, and last the
// reply codes.
std::vector<Case> Cases() {
    // Version 5 and two offered methods, 00 (no authentication) and 02 (user name and password).
    // The same greeting is expected whether or not the credentials are usable.
    const std::string greeting = "05020002";
    // Each text follows its length in one byte: 01, 04 "user", 04 "pass".
    const std::string auth = "0104" + Hex("user") + "04" + Hex("pass");
    // A CONNECT by name: 0b is the 11 bytes of "example.com", and 0050 is port 80 with the high
    // byte first.
    const std::string request = "050100030b" + Hex("example.com") + "0050";
    // A success reply with an IPv4 bound address: four header bytes, four address bytes and two
    // port bytes, ten in all.
    const std::string ok =
        "05000001"
        "00000000"
        "0000";
    // Start of the error text for the default proxy and destination. Rows with an invalid port or
    // an unusual proxy address write their prefix out in full.
    const std::string pair = "socks connect tcp 127.0.0.1:1080->example.com:80: ";
    // One byte more than a single length byte can express; 255, written ff, is the longest that
    // fits.
    const std::string longName(256, 'a');
    const std::string name255(255, 'n');
    const std::string user255(255, 'u');

    // The script ending 6869 is "hi" from the destination. In the bound name row the client must
    // skip 03, "abc" and the port 1f90, six bytes, to reach it. Where the proxy hangs up, the cut
    // decides the text: between two messages it is "EOF", as after 0502, but inside one it is
    // "unexpected EOF", as after a lone 05 or with two of five name bytes sent.
    std::vector<Case> cases = {
        {.name = "no authentication: nothing of the credentials is sent",
         .replies = "0500" + ok + "6869",
         .writes = {greeting, request},
         .destinationBytes = "6869"},
        {.name = "user name and password",
         .replies = "0502"
                    "0100" +
                    ok + "6869",
         .writes = {greeting, auth, request},
         .destinationBytes = "6869"},
        {.name = "method 00 with empty credentials",
         .user = "",
         .password = "",
         .replies = "0500" + ok + "6869",
         .writes = {greeting, request},
         .destinationBytes = "6869"},
        {.name = "longest user name",
         .user = user255,
         .replies = "0502"
                    "0100" +
                    ok + "6869",
         .writes = {greeting, "01ff" + Hex(user255) + "04" + Hex("pass"), request},
         .destinationBytes = "6869"},
        {.name = "bound name is consumed",
         .replies = "0500"
                    "05000003"
                    "03" +
                    Hex("abc") +
                    "1f90"
                    "6869",
         .writes = {greeting, request},
         .destinationBytes = "6869"},
        {.name = "bound IPv6 address is consumed",
         .replies = "0500"
                    "05000004"
                    "00000000000000000000000000000001"
                    "1f90"
                    "6869",
         .writes = {greeting, request},
         .destinationBytes = "6869"},
        {.name = "IPv6 destination",
         .destination = "[2001:db8::1]:443",
         .replies = "0500" + ok,
         .writes = {greeting,
                    "05010004"
                    "20010db8000000000000000000000001"
                    "01bb"}},
        {.name = "IPv4-mapped destination goes as IPv4",
         .destination = "[::ffff:192.0.2.1]:80",
         .replies = "0500" + ok,
         .writes = {greeting,
                    "05010001"
                    "c0000201"
                    "0050"}},
        {.name = "name that is an IPv4 text goes as IPv4",
         .destination = "192.0.2.1:80",
         .replies = "0500" + ok,
         .writes = {greeting,
                    "05010001"
                    "c0000201"
                    "0050"}},
        {.name = "empty name",
         .destination = ":80",
         .replies = "0500" + ok,
         .writes = {greeting,
                    "0501000300"
                    "0050"}},
        {.name = "longest name",
         .destination = name255 + ":443",
         .replies = "0500" + ok,
         .writes = {greeting, "05010003ff" + Hex(name255) + "01bb"}},
        {.name = "time limit is lifted once the exchange is done",
         .replies = "0500" + ok + "6869",
         .limit = 50ms,
         .pause = 300ms,
         .writes = {greeting, request},
         .destinationBytes = "6869"},

        {.name = "tunnel can't be opened", .dialFailure = "tunnel refused", .error = pair + "tunnel refused"},
        {.name = "port 0: tunnel opened and closed, no SOCKS5 byte",
         .destination = "example.com:0",
         .error = "socks connect tcp: port number out of range 0"},
        {.name = "port above 65535", .destination = "example.com:65536", .error = "socks connect tcp: port number out of range 65536"},
        {.name = "port not a number", .destination = "example.com:http", .error = "socks connect tcp: port number out of range http"},
        {.name = "destination without a port",
         .destination = "example.com",
         .error = "socks connect tcp: address example.com: missing port in address"},
        {.name = "name too long for one length byte",
         .destination = longName + ":80",
         .error = "socks connect tcp 127.0.0.1:1080->" + longName + ":80: destination name of 256 bytes is longer than 255"},

        {.name = "greeting reply version", .replies = "0400", .writes = {greeting}, .error = pair + "unexpected protocol version 4"},
        {.name = "no acceptable method", .replies = "05ff", .writes = {greeting}, .error = pair + "no acceptable authentication methods"},
        {.name = "method 01", .replies = "0501", .writes = {greeting}, .error = pair + "unsupported authentication method 1"},
        {.name = "method 128", .replies = "0580", .writes = {greeting}, .error = pair + "unsupported authentication method 128"},
        {.name = "method 02 with an empty user name: nothing of it is sent",
         .user = "",
         .replies = "0502",
         .writes = {greeting},
         .error = pair + "invalid username/password"},
        {.name = "empty password", .password = "", .replies = "0502", .writes = {greeting}, .error = pair + "invalid username/password"},
        {.name = "user name over 255 bytes",
         .user = std::string(256, 'u'),
         .replies = "0502",
         .writes = {greeting},
         .error = pair + "invalid username/password"},
        {.name = "password over 255 bytes",
         .password = std::string(256, 'p'),
         .replies = "0502",
         .writes = {greeting},
         .error = pair + "invalid username/password"},
        {.name = "sub-negotiation reply version",
         .replies = "0502"
                    "0500",
         .writes = {greeting, auth},
         .error = pair + "invalid username/password version"},
        {.name = "sub-negotiation refused",
         .replies = "0502"
                    "0101",
         .writes = {greeting, auth},
         .error = pair + "username/password authentication failed"},
        {.name = "reply version is checked before the code",
         .replies = "0500"
                    "04050000",
         .writes = {greeting, request},
         .error = pair + "unexpected protocol version 4"},
        {.name = "reserved byte",
         .replies = "0500"
                    "05000101",
         .writes = {greeting, request},
         .error = pair + "non-zero reserved field"},
        {.name = "bound address type 2",
         .replies = "0500"
                    "05000002",
         .writes = {greeting, request},
         .error = pair + "unknown address type 2"},

        {.name = "proxy closes before the greeting reply", .replies = "", .writes = {greeting}, .error = pair + "EOF"},
        {.name = "proxy closes inside the greeting reply", .replies = "05", .writes = {greeting}, .error = pair + "unexpected EOF"},
        {.name = "proxy closes before the sub-negotiation reply", .replies = "0502", .writes = {greeting, auth}, .error = pair + "EOF"},
        {.name = "proxy closes inside the bound address",
         .replies = "0500"
                    "05000001"
                    "0102",
         .writes = {greeting, request},
         .error = pair + "unexpected EOF"},
        {.name = "proxy closes inside the bound name",
         .replies = "0500"
                    "05000003"
                    "05"
                    "6162",
         .writes = {greeting, request},
         .error = pair + "unexpected EOF"},
        {.name = "proxy never answers the greeting",
         .replies = "",
         .hangUp = false,
         .limit = 100ms,
         .writes = {greeting},
         .error = pair + "i/o timeout"},
        {.name = "proxy never answers the CONNECT",
         .replies = "0502"
                    "0100",
         .hangUp = false,
         .limit = 150ms,
         .writes = {greeting, auth, request},
         .error = pair + "i/o timeout"},

        {.name = "empty proxy port is 1080",
         .proxyHost = "localhost:",
         .replies = "05ff",
         .target = "localhost:1080",
         .writes = {greeting},
         .error = "socks connect tcp localhost:1080->example.com:80: no acceptable authentication methods"},
        {.name = "proxy port 0 leaves out the pair",
         .proxyHost = "127.0.0.1:0",
         .replies = "05ff",
         .target = "127.0.0.1:0",
         .writes = {greeting},
         .error = "socks connect tcp: no acceptable authentication methods"},
        {.name = "proxy port with a letter",
         .proxyHost = "127.0.0.1:x",
         .replies = "05ff",
         .target = "[127.0.0.1:x]:1080",
         .writes = {greeting},
         .error = "socks connect tcp [127.0.0.1:x]:1080->example.com:80: no acceptable authentication methods"},
        {.name = "network name and IP text in their standard form",
         .network = "tcp6",
         .destination = "[2001:DB8:0::0001]:443",
         .replies = "0500"
                    "05050001",
         .writes = {greeting,
                    "05010004"
                    "20010db8000000000000000000000001"
                    "01bb"},
         .error = "socks connect tcp6 127.0.0.1:1080->[2001:db8::1]:443: unknown error connection refused"},
        {.name = "mapped destination prints dotted",
         .destination = "[::ffff:192.0.2.1]:80",
         .replies = "0500"
                    "05040001",
         .writes = {greeting,
                    "05010001"
                    "c0000201"
                    "0050"},
         .error = "socks connect tcp 127.0.0.1:1080->192.0.2.1:80: unknown error host unreachable"},
    };

    // Codes 1 to 8 have their own texts; 9 and 255 check that a code outside that range is
    // reported by its number.
    const std::pair<int, std::string> codes[] = {
        {1, "general SOCKS server failure"},
        {2, "connection not allowed by ruleset"},
        {3, "network unreachable"},
        {4, "host unreachable"},
        {5, "connection refused"},
        {6, "TTL expired"},
        {7, "command not supported"},
        {8, "address type not supported"},
        {9, "unknown code: 9"},
        {255, "unknown code: 255"},
    };
    for (const auto& [code, text] : codes) {
        // A one-byte array gives two hex digits, so code 5 becomes "05" and the reply reads
        // 05050001.
        const std::array<std::byte, 1> b{static_cast<std::byte>(code)};
        // The script stops after the address type, with no address behind it. The error must still
        // be that of the code, which holds only if the client judges the code before it reads the
        // address.
        cases.push_back({.name = "reply code " + std::to_string(code),
                         .replies = "0500"
                                    "05" +
                                    test::ToHex(b) + "0001",
                         .writes = {greeting, request},
                         .error = pair + "unknown error " + text});
    }
    return cases;
}

// Each row gets its own context, port and log, so nothing left over from one exchange can reach
// the next.
TEST(Socks5Client, ExchangeWithScriptedProxy) {
    for (const auto& c : Cases()) {
        SCOPED_TRACE(c.name);
        asio::io_context io;
        // Port 0 lets the system choose a free port. The acceptor listens from here on, so a
        // connection can queue up even before the proxy coroutine starts to accept.
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
        std::string received;
        // Only queued here; the proxy starts to run once the context does, during the call below.
        asio::co_spawn(io, ScriptedProxy(acceptor, test::FromHex(c.replies), c.hangUp, received), asio::detached);
        auto log = std::make_shared<TunnelLog>();

        Outcome out = test::RunCo(io, RunCase(c, acceptor, log));

        EXPECT_EQ(out.error, c.error);
        EXPECT_EQ(out.destinationBytes, c.destinationBytes);
        EXPECT_TRUE(log->dialed);
        // The tunnel is always asked for "tcp", also in the row that connects with "tcp6"; that
        // name shows up only in the error text.
        EXPECT_EQ(log->network, "tcp");
        EXPECT_EQ(log->target, c.target);
        EXPECT_EQ(log->writes, c.writes);
        // The proxy sees one run of bytes without write boundaries, so the expected writes are
        // joined before comparing. This shows that the logged bytes arrived and that nothing else
        // was sent.
        std::string sent;
        for (const auto& w : c.writes) sent += w;
        EXPECT_EQ(received, sent);
        // A failure after the tunnel opened closes it; success hands it over open.
        bool opened = c.dialFailure.empty();
        EXPECT_EQ(out.closedByClient, opened && !c.error.empty());
    }
}

// Both refusals come from Make itself, so no context or proxy is needed. Each call has one bad
// argument, so the error text can be tied to it.
TEST(Socks5Client, MakeRefuses) {
    ProxyUrl url{.scheme = "socks5", .user = "u", .password = "p", .hasPassword = true, .host = "127.0.0.1:1080"};
    auto noDialer = Client::Make(url, nullptr);
    ASSERT_FALSE(noDialer);
    EXPECT_EQ(noDialer.error().Text(), "no forward dialer");

    url.scheme = "http";
    // A usable dialer, so that the scheme is the only thing left to refuse; its own error text
    // must not appear in the result.
    auto dial = [](std::string, std::string) -> asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> {
        co_return net::Fail("unused");
    };
    auto wrongScheme = Client::Make(url, dial);
    ASSERT_FALSE(wrongScheme);
    EXPECT_EQ(wrongScheme.error().Text(), "unsupported proxy scheme \"http\"");
}

}  // namespace
}  // namespace hollowgate::socks5
