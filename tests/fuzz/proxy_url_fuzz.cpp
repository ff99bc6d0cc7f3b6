// The remote-proxy text host:port:user:password, the proxy address the
// client dials from its host part, and the host:port rules every address
// text goes through (the tunnel's target address among them).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "manager/proxy_text.hpp"
#include "net/address.hpp"
#include "shadowsocks/target_address.hpp"
#include "socks5/client.hpp"

namespace {

using namespace hollowgate;

bool IsDigits(std::string_view s) { return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos; }

// Always some host, a colon, and a port of digits: the one typed, or 1080.
void CheckProxyAddress(std::string_view hostText) {
    auto address = socks5::ProxyAddress(hostText);
    auto colon = address.rfind(':');
    FUZZ_CHECK(colon != std::string::npos);
    FUZZ_CHECK(IsDigits(std::string_view(address).substr(colon + 1)));
}

void CheckHostPort(std::string_view text) {
    auto hp = net::SplitHostPort(text);
    if (!hp) return;
    // Joining gives back a text that splits the same way.
    auto again = net::SplitHostPort(net::JoinHostPort(hp->host, hp->port));
    FUZZ_CHECK(again);
    FUZZ_CHECK(again->host == hp->host && again->port == hp->port);
    // A port is decimal digits up to 65535, leading zeros allowed.
    unsigned long value = 0;
    for (char c : hp->port) value = std::min(value * 10 + static_cast<unsigned long>(c - '0'), 100000UL);
    auto port = net::ParsePort(hp->port);
    FUZZ_CHECK(port.has_value() == (IsDigits(hp->port) && value <= 65535));
    if (port) FUZZ_CHECK(*port == value);
    (void)net::ParseIp(hp->host);

    // The target address at the head of a tunnel: its pieces make the whole,
    // and a name goes with its length.
    auto target = shadowsocks::TargetAddress::Parse(text);
    if (!target) return;
    std::size_t sum = 0;
    for (std::size_t i = 0; i < target->PieceCount(); ++i) sum += target->Piece(i).size();
    auto all = target->All();
    FUZZ_CHECK(sum == all.size());
    FUZZ_CHECK(!all.empty());
    switch (std::to_integer<int>(all[0])) {
        case 1: FUZZ_CHECK(all.size() == 1 + 4 + 2); break;
        case 4: FUZZ_CHECK(all.size() == 1 + 16 + 2); break;
        case 3:
            FUZZ_CHECK(all.size() == 2 + hp->host.size() + 2);
            FUZZ_CHECK(std::to_integer<std::size_t>(all[1]) == hp->host.size());
            FUZZ_CHECK(fuzz::Text(all.subspan(2, hp->host.size())) == hp->host);
            break;
        default: FUZZ_CHECK(!"unknown address type");
    }
}

// A coroutine of its own: g++ 12 gives a coroutine lambda inside an
// extern "C" function a symbol that clashes.
asio::awaitable<net::Result<std::unique_ptr<net::Stream>>> UnusedDial(std::string, std::string) { co_return net::Fail("unused"); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    auto url = manager::generateProxyUrlFromString(text);
    const auto colons = std::ranges::count(text, ':');
    FUZZ_CHECK(url.has_value() == (colons == 3));
    if (url) {
        // Nothing is trimmed, decoded or lost.
        FUZZ_CHECK(url->host + ":" + url->user + ":" + url->password == text);
        FUZZ_CHECK(url->scheme == "socks5" && url->hasPassword);
        CheckProxyAddress(url->host);
        FUZZ_CHECK(socks5::Client::Make(*url, UnusedDial));
    }
    CheckProxyAddress(text);
    CheckHostPort(text);
    return 0;
}
