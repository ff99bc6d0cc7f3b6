// The remote-proxy text host:port:user:password as a proxy URL.
#pragma once

#include <string>
#include <string_view>

#include "net/error.hpp"

namespace hollowgate {

// Built field by field; never written out or parsed as URL text, so no part
// is escaped or decoded.
struct ProxyUrl {
    std::string scheme;
    std::string user;
    std::string password;
    bool hasPassword = false;
    std::string host;  // host ":" port, exactly as typed
};

// Splits at every colon; anything but four parts is "invalid proxy".  Parts
// are kept as typed: a blank after the password belongs to it.
Result<ProxyUrl> generateProxyUrlFromString(std::string_view text);

}  // namespace hollowgate
