// Address texts: host:port splitting and joining, endpoint texts.
#pragma once

#include <asio/ip/address.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "net/error.hpp"

namespace hollowgate::net {

struct HostPort {
    std::string host;  // without square brackets
    std::string port;
};

// The standard host:port split; an IPv6 host stands in square brackets.
Result<HostPort> SplitHostPort(std::string_view text);

// host:port, the host in square brackets when it holds a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port from min to 65535; the error names the text.
Result<std::uint16_t> ParsePort(std::string_view text, std::uint16_t min = 0);

// An IPv4-mapped IPv6 address as the IPv4 address it carries; others unchanged.
asio::ip::address Unmap(const asio::ip::address& ip);

// Dotted decimal for IPv4 (and IPv4-mapped IPv6), the standard form otherwise.
std::string IpText(const asio::ip::address& ip);

// IP text and port; an IPv6 address in square brackets.
std::string EndpointText(const asio::ip::tcp::endpoint& ep);

// An IP address written as text, or nothing for a name.
std::optional<asio::ip::address> ParseIp(std::string_view text);

}  // namespace hollowgate::net
