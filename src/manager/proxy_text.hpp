// The remote-proxy text host:port:user:password as a proxy URL.
#pragma once

#include <string>
#include <string_view>

#include "net/error.hpp"
#include "socks5/proxy_url.hpp"

namespace hollowgate::manager {

// Splits at every colon; anything but four parts is "invalid proxy".  Parts
// are kept as typed: a blank after the password belongs to it.
net::Result<socks5::ProxyUrl> generateProxyUrlFromString(std::string_view text);

}  // namespace hollowgate::manager
