// The SOCKS5 wire (RFC 1928, RFC 1929) as plain functions over bytes, for
// both sides: the local service's requests and replies, the client's
// request and the remote proxy's reply, and the texts log lines use.  No
// I/O here, so each can be checked and fuzzed on its own.
#pragma once

#include <asio/ip/tcp.hpp>

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "net/socks_address.hpp"
#include "socks5/request.hpp"

namespace hollowgate::socks5 {

inline constexpr std::uint8_t kSocksVersion = 5;
inline constexpr std::uint8_t kAuthVersion = 1;
inline constexpr std::uint8_t kMethodNoAuth = 0x00;
inline constexpr std::uint8_t kMethodUserPass = 0x02;
inline constexpr std::uint8_t kMethodNoAcceptable = 0xFF;

inline constexpr std::uint8_t kCommandConnect = 1;
inline constexpr std::uint8_t kCommandBind = 2;
inline constexpr std::uint8_t kCommandUdpAssociate = 3;

inline constexpr std::uint8_t kReplySucceeded = 0;
inline constexpr std::uint8_t kReplyNetworkUnreachable = 3;
inline constexpr std::uint8_t kReplyHostUnreachable = 4;
inline constexpr std::uint8_t kReplyConnectionRefused = 5;
inline constexpr std::uint8_t kReplyCommandNotSupported = 7;
inline constexpr std::uint8_t kReplyAddressNotSupported = 8;

// VER CMD RSV and the longest address form.
inline constexpr std::size_t kMaxRequestSize = 3 + net::kMaxAddressFormSize;

// A request at the start of the bytes.  Ok: `size` bytes make it.  NeedMore:
// at least `size` bytes are needed.  Error: not version 5 (no reply is due),
// or an address type it does not know (reply 8 is due).
struct RequestParse {
    net::ParseStatus status = net::ParseStatus::NeedMore;
    std::size_t size = 0;
    SocksRequest request{};
    bool unknownAddressType = false;
};
RequestParse ParseRequest(std::span<const std::byte> in);

// A proxy's reply to a CONNECT, up to the end of its bound address.  Ok:
// `size` bytes make it.  NeedMore: exactly `size` bytes are needed, so a
// reader takes no byte of what follows.  Error: `error` says why.
struct ReplyParse {
    net::ParseStatus status = net::ParseStatus::NeedMore;
    std::size_t size = 0;
    std::string error{};
};
ReplyParse ParseReply(std::span<const std::byte> in);

// RFC 1928 reply code texts; "unknown code: N" for the rest.
std::string ReplyCodeText(std::uint8_t code);

// A wire byte as its decimal value, for failure texts ("unexpected protocol
// version 4").
std::string ByteText(std::byte b);

// A SocksAddress's IP: only 4 and 16 bytes are addresses.
std::optional<asio::ip::address> IpOf(const SocksAddress& address);

// A reply fits in 22 bytes (an IPv6 bound address), so it lives on the stack.
struct Reply {
    std::array<std::byte, 4 + 16 + 2> bytes{};
    std::size_t size = 0;

    std::span<const std::byte> Bytes() const { return std::span(bytes).first(size); }
};

// VER, REP, RSV, then the bound address: IPv4 (also in IPv6-mapped form) as
// type 1, any other IPv6 address as type 4; the port big-endian.
Reply EncodeReply(std::uint8_t code, const asio::ip::tcp::endpoint& bound);

// A reply with the null address (0.0.0.0, port 0): always ten bytes.
Reply EncodeFailureReply(std::uint8_t code);

// The reply to a failed dial, from the failure's text alone.
std::uint8_t ReplyCodeFor(std::string_view failureText);

// What the dial function is given: the IP when there is one, else the name;
// host:port with the host in square brackets when it holds a colon.
std::string DialText(const SocksAddress& address);

// How log lines name a destination: "name (ip):port" for a name, "ip:port"
// (IPv6 without brackets) otherwise; an IPv4-mapped address prints dotted,
// no address at all as "<nil>".
std::string DisplayText(const SocksAddress& address);

}  // namespace hollowgate::socks5
