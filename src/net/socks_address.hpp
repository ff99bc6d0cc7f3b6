// The SOCKS5 address form (RFC 1928, section 5): the type byte, the address
// (a length byte before a name), the port big-endian.  The SOCKS5 request
// and reply carry it, and Shadowsocks puts it at the head of a tunnel.
// Plain functions over bytes.
#pragma once

#include <asio/ip/address.hpp>

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hollowgate::net {

inline constexpr std::uint8_t kAddressIpv4 = 1;
inline constexpr std::uint8_t kAddressName = 3;
inline constexpr std::uint8_t kAddressIpv6 = 4;
inline constexpr std::size_t kMaxNameSize = 255;
inline constexpr std::size_t kMaxAddressFormSize = 1 + 1 + kMaxNameSize + 2;

// Writes the form of an IP address (an IPv4-mapped IPv6 address as IPv4)
// into `out`, which has room for kMaxAddressFormSize bytes; returns its size.
std::size_t EncodeAddressForm(const asio::ip::address& ip, std::uint16_t port, std::span<std::byte> out);
// The same for a name of at most kMaxNameSize bytes.
std::size_t EncodeAddressForm(std::string_view name, std::uint16_t port, std::span<std::byte> out);

enum class ParseStatus { Ok, NeedMore, Error };

// Where a form at the start of the bytes lies.  Ok: the whole form is there
// (`size` bytes; the address runs from `addressAt` to size - 2).  NeedMore:
// at least `size` bytes are needed to go on.  Error: an unknown type byte.
struct AddressFormParse {
    ParseStatus status = ParseStatus::NeedMore;
    std::size_t size = 1;
    std::uint8_t type = 0;
    std::size_t addressAt = 0;
};
AddressFormParse ParseAddressForm(std::span<const std::byte> in);

}  // namespace hollowgate::net
