/*
 * Opens a CONNECT tunnel through a SOCKS5 proxy over a stream that a forward dialer supplies. Make
 * validates the settings and stores them; Connect then dials the proxy, builds the request and
 * runs the whole exchange under one deadline. The helpers return bare causes, and Connect adds the
 * network and path to them and closes the stream on failure. Replies are read piecemeal:
 * ParseReply says how long the reply must be, and Exchange reads just up to that length.
 */
#include "socks5/client.hpp"

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <array>
#include <optional>
#include <vector>

#include "net/address.hpp"
#include "net/deadline.hpp"
#include "net/socks_address.hpp"
#include "socks5/codec.hpp"
#include "text/digits.hpp"

namespace hollowgate::socks5 {

namespace {

void Put(std::vector<std::byte>& out, std::uint8_t b) { out.push_back(static_cast<std::byte>(b)); }

// Appends the raw characters with no length or terminator; the caller puts the length byte first.
void Put(std::vector<std::byte>& out, std::string_view text) {
    for (char c : text) out.push_back(static_cast<std::byte>(c));
}

// One side of the "proxy->destination" pair in failure texts: IP hosts in
// their standard form, names as typed; nothing when the text has no host
// and port from 1 to 65535.
std::optional<std::string> PathSide(std::string_view text) {
    auto hp = net::SplitHostPort(text);
    if (!hp) return std::nullopt;
    auto port = net::ParsePort(hp->port, 1);
    if (!port) return std::nullopt;
    auto ip = net::ParseIp(hp->host);
    return net::JoinHostPort(ip ? net::IpText(*ip) : hp->host, std::to_string(*port));
}

net::Error ConnectError(std::string_view network, std::string_view proxyAddress, std::string_view destination, const net::Error& cause) {
    std::string text = "socks connect ";
    text.append(network);
    auto proxy = PathSide(proxyAddress);
    auto dest = PathSide(destination);
    if (proxy && dest) text.append(" ").append(*proxy).append("->").append(*dest);
    text.append(": ").append(cause.Text());
    return net::Error(std::move(text), cause.Code());
}

// The CONNECT request for destination, checked before anything is sent.
net::Result<std::vector<std::byte>> ConnectRequest(std::string_view destination) {
    auto hp = net::SplitHostPort(destination);
    if (!hp) return net::Fail(hp.error());
    auto port = net::ParsePort(hp->port, 1);
    if (!port) return net::Fail("port number out of range " + hp->port);

    // Sized for the largest request and trimmed to the bytes used at the end. An IPv4 destination
    // takes 3 + 1 + 4 + 2 = 10 bytes; the name example.com takes 3 + 1 + 1 + 11 + 2 = 18.
    std::vector<std::byte> req(kMaxRequestSize);
    req[0] = std::byte{kSocksVersion};
    req[1] = std::byte{kCommandConnect};
    req[2] = std::byte{0};
    std::size_t size = 3;
    if (auto ip = net::ParseIp(hp->host)) {
        size += net::EncodeAddressForm(*ip, *port, std::span(req).subspan(3));
    } else {
        // The name's length travels in a single byte, so a longer one cannot be expressed. It has
        // to be refused before encoding, which writes into the fixed-size buffer.
        if (hp->host.size() > net::kMaxNameSize) {
            return net::Fail("destination name of " + std::to_string(hp->host.size()) + " bytes is longer than 255");
        }
        size += net::EncodeAddressForm(hp->host, *port, std::span(req).subspan(3));
    }
    req.resize(size);
    return req;
}

// Greeting, optional sub-negotiation, request and reply; the stream is left
// just after the reply's bound address.
asio::awaitable<net::Result<void>> Exchange(net::Stream& s, const std::string& user, const std::string& password,
                                            const std::vector<std::byte>& request) {
    // The greeting is the version, a count of two and the two methods. Password authentication is
    // offered even when no credentials are set; that only matters if the proxy picks it.
    std::vector<std::byte> msg;
    Put(msg, kSocksVersion);
    Put(msg, 2);
    Put(msg, kMethodNoAuth);
    Put(msg, kMethodUserPass);
    if (auto w = co_await s.Write(msg); !w) co_return net::Fail(w.error());

    std::array<std::byte, 2> choice{};
    if (auto r = co_await net::ReadFull(s, choice); !r) co_return net::Fail(r.error());
    if (choice[0] != std::byte{kSocksVersion}) co_return net::Fail("unexpected protocol version " + ByteText(choice[0]));
    switch (std::to_integer<std::uint8_t>(choice[1])) {
        case kMethodNoAuth: break;
        case kMethodNoAcceptable: co_return net::Fail("no acceptable authentication methods");
        case kMethodUserPass: {
            // Both lengths must be 1 to 255, since each is sent as one byte. A URL without a
            // password ends up here with an empty one and fails before any credentials are
            // written. With no authentication chosen, the credentials are never looked at.
            if (user.empty() || user.size() > 255 || password.empty() || password.size() > 255) {
                co_return net::Fail("invalid username/password");
            }
            msg.clear();
            Put(msg, kAuthVersion);
            Put(msg, static_cast<std::uint8_t>(user.size()));
            Put(msg, user);
            Put(msg, static_cast<std::uint8_t>(password.size()));
            Put(msg, password);
            if (auto w = co_await s.Write(msg); !w) co_return net::Fail(w.error());
            std::array<std::byte, 2> status{};
            if (auto r = co_await net::ReadFull(s, status); !r) co_return net::Fail(r.error());
            if (status[0] != std::byte{kAuthVersion}) co_return net::Fail("invalid username/password version");
            if (status[1] != std::byte{0}) co_return net::Fail("username/password authentication failed");
            break;
        }
        default: co_return net::Fail("unsupported authentication method " + ByteText(choice[1]));
    }

    if (auto w = co_await s.Write(request); !w) co_return net::Fail(w.error());

    // Exactly as many bytes as the reply has: what follows is the destination's.
    std::array<std::byte, 3 + net::kMaxAddressFormSize> reply{};
    // Starts with no bytes, so the first parse only asks for the 4 fixed ones; an IPv4 reply is
    // complete at 10. Each round parses again from the start of the buffer. The loop depends on an
    // unfinished parse asking for more than `have`, otherwise it would read nothing and never
    // advance.
    for (std::size_t have = 0;;) {
        auto parsed = ParseReply(std::span(reply).first(have));
        if (parsed.status == net::ParseStatus::Ok) co_return net::Result<void>{};
        if (parsed.status == net::ParseStatus::Error) co_return net::Fail(parsed.error);
        if (auto r = co_await net::ReadFull(s, std::span(reply).subspan(have, parsed.size - have)); !r) co_return net::Fail(r.error());
        have = parsed.size;
    }
}

}  // namespace

// For example, "[::1]" has "1]" after its last colon, which is not all digits, so the whole text
// is the host and the result is "[::1]:1080". "proxy.example:1081" is split and joined back
// unchanged. The port's range is not checked here.
std::string ProxyAddress(std::string_view hostText) {
    std::string_view host = hostText;
    std::string_view port;
    if (auto colon = hostText.rfind(':'); colon != std::string_view::npos) {
        auto after = hostText.substr(colon + 1);
        if (text::AllDigits(after)) {
            host = hostText.substr(0, colon);
            port = after;
        }
    }
    // The size test comes first because front and back must not be called on an empty view.
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    if (port.empty()) port = "1080";
    return net::JoinHostPort(host, port);
}

// The scheme must match exactly. A missing password is stored as empty, which fails later only if
// the proxy asks for one.
net::Result<Client> Client::Make(const ProxyUrl& url, ForwardDialer dialer, std::chrono::steady_clock::duration limit) {
    if (url.scheme != "socks5") return net::Fail("unsupported proxy scheme \"" + url.scheme + "\"");
    if (!dialer) return net::Fail("no forward dialer");
    Client c;
    c.proxyAddress_ = ProxyAddress(url.host);
    c.user_ = url.user;
    if (url.hasPassword) c.password_ = url.password;
    c.dialer_ = std::move(dialer);
    c.limit_ = limit;
    return c;
}

// The strings are taken by value so that they live in the coroutine's frame across suspensions;
// `fail` refers to them there. `network` appears only in failure texts, as the proxy itself is
// dialed with "tcp".
asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> Client::Connect(std::string network, std::string destination) {
    auto fail = [&](const net::Error& cause) { return net::Fail(ConnectError(network, proxyAddress_, destination, cause)); };

    auto opened = co_await dialer_("tcp", proxyAddress_);
    if (!opened) co_return fail(opened.error());
    std::unique_ptr<net::Stream> stream = std::move(*opened);
    // A dialer may report success yet hand over a null pointer, which the code below would
    // dereference.
    if (!stream) co_return fail(net::Error("forward dialer gave no connection"));

    // Built only after the dial, so a bad destination has a connection to close, though no SOCKS
    // byte has been sent on it.
    auto request = ConnectRequest(destination);
    if (!request) {
        stream->Close();
        co_return fail(request.error());
    }

    // The limit starts here and does not cover the forward dial. The deadline works on the stream
    // itself, so it is cancelled before the stream is handed to the caller, who could otherwise
    // have it closed underneath.
    net::Deadline deadline(co_await asio::this_coro::executor, *stream, limit_);
    auto done = co_await Exchange(*stream, user_, password_, *request);
    deadline.Cancel();
    // A limit that passed while the last read was completing still closed
    // the stream, so it counts as a time-out even when the read succeeded.
    if (deadline.Expired()) done = net::Fail(deadline.FailureToReport(net::Error()));
    if (!done) {
        stream->Close();
        co_return fail(done.error());
    }
    co_return std::move(stream);
}

}  // namespace hollowgate::socks5
