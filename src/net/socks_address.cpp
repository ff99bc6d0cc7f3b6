/*
 * Writes an address and port as SOCKS5 address-form bytes, and measures such a form at the head of
 * received bytes. The writers thread one running offset through the helpers, so the offset after
 * the port is the size returned. The parser copies nothing and keeps no state: a caller told
 * NeedMore calls again with more bytes from the same start.
 */
#include "net/socks_address.hpp"

#include <algorithm>

#include "net/address.hpp"

namespace hollowgate::net {

namespace {

std::size_t PutPort(std::uint16_t port, std::span<std::byte> out, std::size_t at) {
    out[at++] = static_cast<std::byte>(port >> 8);
    out[at++] = static_cast<std::byte>(port & 0xFF);
    return at;
}

template <std::size_t N>
std::size_t PutBytes(const std::array<unsigned char, N>& bytes, std::span<std::byte> out, std::size_t at) {
    for (auto b : bytes) out[at++] = static_cast<std::byte>(b);
    return at;
}

}  // namespace

std::size_t EncodeAddressForm(const asio::ip::address& address, std::uint16_t port, std::span<std::byte> out) {
    const auto ip = Unmap(address);
    std::size_t at = 0;
    if (ip.is_v4()) {
        out[at++] = std::byte{kAddressIpv4};
        at = PutBytes(ip.to_v4().to_bytes(), out, at);
    } else {
        out[at++] = std::byte{kAddressIpv6};
        at = PutBytes(ip.to_v6().to_bytes(), out, at);
    }
    return PutPort(port, out, at);
}

std::size_t EncodeAddressForm(std::string_view name, std::uint16_t port, std::span<std::byte> out) {
    std::size_t at = 0;
    out[at++] = std::byte{kAddressName};
    // One byte holds the length, hence the limit of kMaxNameSize: 256 would be written as 0.
    out[at++] = static_cast<std::byte>(name.size());
    for (char c : name) out[at++] = static_cast<std::byte>(c);
    return PutPort(port, out, at);
}

AddressFormParse ParseAddressForm(std::span<const std::byte> in) {
    AddressFormParse p;
    if (in.empty()) return p;
    p.type = std::to_integer<std::uint8_t>(in[0]);
    p.addressAt = 1;
    switch (p.type) {
        case kAddressIpv4: p.size = 1 + 4 + 2; break;
        case kAddressIpv6: p.size = 1 + 16 + 2; break;
        case kAddressName:
            p.addressAt = 2;
            // Without the length byte the total is unknown, so only two bytes are asked for yet.
            p.size = 2;
            if (in.size() < 2) return p;
            // A length byte of 11 gives 2 + 11 + 2 = 15, the name ending at 13.
            p.size = 2 + std::to_integer<std::size_t>(in[1]) + 2;
            break;
        default: p.status = ParseStatus::Error; return p;
    }
    // Bytes beyond the form are no error; `size` tells where they begin.
    p.status = in.size() >= p.size ? ParseStatus::Ok : ParseStatus::NeedMore;
    return p;
}

}  // namespace hollowgate::net
