/*
 * Converts SOCKS5 requests and replies between bytes and structs, and turns addresses and codes
 * into text. The parsers keep no state: while input is short, `size` gives the total length needed
 * as far as is known, and the caller reads up to it and parses again from the start. Address forms
 * are left to the net functions, with the three bytes before them handled here.
 */
#include "socks5/codec.hpp"

#include <algorithm>
#include <optional>

#include "net/address.hpp"

namespace hollowgate::socks5 {

namespace {

std::string IpText(const SocksAddress& address) {
    auto ip = IpOf(address);
    return ip ? net::IpText(*ip) : "<nil>";
}

}  // namespace

std::string ByteText(std::byte b) { return std::to_string(std::to_integer<unsigned>(b)); }

// The byte count alone decides the family. Any other length, including the empty one of a named
// destination, gives nullopt.
std::optional<asio::ip::address> IpOf(const SocksAddress& address) {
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

RequestParse ParseRequest(std::span<const std::byte> in) {
    RequestParse p;
    p.size = 3 + 1;
    // VER CMD RSV; RSV is not looked at.
    if (!in.empty() && in[0] != std::byte{kSocksVersion}) {
        p.status = net::ParseStatus::Error;
        return p;
    }
    if (in.size() < 3) return p;
    auto form = net::ParseAddressForm(in.subspan(3));
    p.size = 3 + form.size;
    if (form.status == net::ParseStatus::Error) {
        p.status = net::ParseStatus::Error;
        p.unknownAddressType = true;
        return p;
    }
    if (form.status == net::ParseStatus::NeedMore) return p;

    p.status = net::ParseStatus::Ok;
    p.request.version = kSocksVersion;
    p.request.command = std::to_integer<std::uint8_t>(in[1]);
    // Drops what precedes the address in the form and the two port bytes after it. For IPv4 the
    // form has 7 bytes and the address starts at 1, leaving 7 - 1 - 2 = 4.
    auto address = in.subspan(3 + form.addressAt, form.size - form.addressAt - 2);
    SocksAddress& dest = p.request.destination;
    if (form.type == net::kAddressName) {
        dest.name.assign(reinterpret_cast<const char*>(address.data()), address.size());
    } else {
        for (auto b : address) dest.ip.push_back(std::to_integer<std::uint8_t>(b));
    }
    // The port is the form's last two bytes, high byte first: 0x01 0xBB gives 256 + 187 = 443.
    auto port = in.subspan(3 + form.size - 2, 2);
    dest.port = static_cast<std::uint16_t>((std::to_integer<unsigned>(port[0]) << 8) | std::to_integer<unsigned>(port[1]));
    return p;
}

// Nothing is judged until 4 bytes are there. The reply code is checked before the address, so a
// refusal is reported even if the proxy sends no bound address after it.
ReplyParse ParseReply(std::span<const std::byte> in) {
    ReplyParse p;
    p.size = 4;  // VER REP RSV ATYP
    if (in.size() < p.size) return p;
    auto fail = [&](std::string why) {
        p.status = net::ParseStatus::Error;
        p.error = std::move(why);
        return p;
    };
    if (in[0] != std::byte{kSocksVersion}) return fail("unexpected protocol version " + ByteText(in[0]));
    if (in[1] != std::byte{kReplySucceeded}) return fail("unknown error " + ReplyCodeText(std::to_integer<std::uint8_t>(in[1])));
    if (in[2] != std::byte{0}) return fail("non-zero reserved field");
    // The bound address means nothing to the client, but it has to be taken
    // so that what follows is the destination's.
    auto form = net::ParseAddressForm(in.subspan(3));
    if (form.status == net::ParseStatus::Error) return fail("unknown address type " + ByteText(in[3]));
    p.size = 3 + form.size;
    if (form.status == net::ParseStatus::Ok) p.status = net::ParseStatus::Ok;
    return p;
}

std::string ReplyCodeText(std::uint8_t code) {
    switch (code) {
        case 1: return "general SOCKS server failure";
        case 2: return "connection not allowed by ruleset";
        case 3: return "network unreachable";
        case 4: return "host unreachable";
        case 5: return "connection refused";
        case 6: return "TTL expired";
        case 7: return "command not supported";
        case 8: return "address type not supported";
        default: return "unknown code: " + std::to_string(code);
    }
}

// `size` tells how much of the fixed array is used: 10 bytes for an IPv4 endpoint, 22 for IPv6.
Reply EncodeReply(std::uint8_t code, const asio::ip::tcp::endpoint& bound) {
    Reply r;
    r.bytes[0] = std::byte{kSocksVersion};
    r.bytes[1] = static_cast<std::byte>(code);
    r.bytes[2] = std::byte{0};
    r.size = 3 + net::EncodeAddressForm(bound.address(), bound.port(), std::span(r.bytes).subspan(3));
    return r;
}

Reply EncodeFailureReply(std::uint8_t code) { return EncodeReply(code, asio::ip::tcp::endpoint(asio::ip::address_v4::any(), 0)); }

// Goes by the wording, case included, so rewording dial errors changes the code that is sent.
// Whatever matches neither phrase, such as a time-out, becomes host unreachable.
std::uint8_t ReplyCodeFor(std::string_view failureText) {
    if (failureText.find("refused") != std::string_view::npos) return kReplyConnectionRefused;
    if (failureText.find("network is unreachable") != std::string_view::npos) return kReplyNetworkUnreachable;
    return kReplyHostUnreachable;
}

// An IP takes precedence over a name if both are set.
std::string DialText(const SocksAddress& address) {
    auto port = std::to_string(address.port);
    if (auto ip = IpOf(address)) return net::JoinHostPort(net::IpText(*ip), port);
    return net::JoinHostPort(address.name, port);
}

// A name without an IP shows as "example.com (<nil>):443". IPv6 addresses get no brackets here, so
// the result is for reading; DialText gives the form to dial.
std::string DisplayText(const SocksAddress& address) {
    auto port = std::to_string(address.port);
    if (!address.name.empty()) return address.name + " (" + IpText(address) + "):" + port;
    return IpText(address) + ":" + port;
}

}  // namespace hollowgate::socks5
