/*
 * Turns endpoints and addresses into the bytes of a SOCKS5 reply and into text for dialing and
 * logging. Both texts go through one check of the address length, so an IP of a wrong size counts
 * as absent: dialing falls back to the name, logging prints a placeholder. Failure replies reuse
 * the general encoder with a null endpoint.
 */
#include "socks5/server_codec.hpp"

#include <algorithm>
#include <optional>

#include "net/address.hpp"

namespace hollowgate::socks5 {

namespace {

// Only 4 and 16 bytes are addresses; anything else counts as none.
std::optional<asio::ip::address> ipOf(const SocksAddress& address) {
    if (address.ip.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(address.ip.begin(), address.ip.end(), b.begin());
        return asio::ip::address_v4(b);
    }
    if (address.ip.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(address.ip.begin(), address.ip.end(), b.begin());
        return asio::ip::address_v6(b);
    }
    return std::nullopt;
}

std::string ipText(const SocksAddress& address) {
    auto ip = ipOf(address);
    return ip ? IpText(*ip) : "<nil>";
}

template <std::size_t N>
std::size_t putBytes(Reply& r, std::size_t at, const std::array<unsigned char, N>& from) {
    for (auto b : from) r.bytes[at++] = static_cast<std::byte>(b);
    return at;
}

}  // namespace

Reply EncodeReply(std::uint8_t code, const asio::ip::tcp::endpoint& bound) {
    Reply r;
    r.bytes[0] = std::byte{kSocksVersion};
    r.bytes[1] = static_cast<std::byte>(code);
    r.bytes[2] = std::byte{0};
    // Byte 3, the address type, is set below once the family is known.
    std::size_t at = 4;
    const auto ip = Unmap(bound.address());
    if (ip.is_v4()) {
        r.bytes[3] = std::byte{kAddressIpv4};
        at = putBytes(r, at, ip.to_v4().to_bytes());
    } else {
        r.bytes[3] = std::byte{kAddressIpv6};
        at = putBytes(r, at, ip.to_v6().to_bytes());
    }
    // High byte first: port 1080 (0x0438) goes out as 04 38.
    r.bytes[at++] = static_cast<std::byte>(bound.port() >> 8);
    r.bytes[at++] = static_cast<std::byte>(bound.port() & 0xFF);
    // 4 + 4 + 2 = 10 for IPv4, 4 + 16 + 2 = 22 for IPv6, which fills the array exactly.
    r.size = at;
    return r;
}

Reply EncodeFailureReply(std::uint8_t code) { return EncodeReply(code, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0)); }

// The search is case-sensitive and the first match wins; a text with neither phrase, such as a
// timeout, becomes host unreachable (4).
std::uint8_t ReplyCodeFor(std::string_view failureText) {
    if (failureText.find("refused") != std::string_view::npos) return kReplyConnectionRefused;
    if (failureText.find("network is unreachable") != std::string_view::npos) return kReplyNetworkUnreachable;
    return kReplyHostUnreachable;
}

std::string DialText(const SocksAddress& address) {
    auto port = std::to_string(address.port);
    if (auto ip = ipOf(address)) return JoinHostPort(IpText(*ip), port);
    return JoinHostPort(address.name, port);
}

std::string DisplayText(const SocksAddress& address) {
    auto port = std::to_string(address.port);
    if (!address.name.empty()) return address.name + " (" + ipText(address) + "):" + port;
    return ipText(address) + ":" + port;
}

}  // namespace hollowgate::socks5
