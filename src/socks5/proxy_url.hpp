// Where the SOCKS5 client finds its proxy, and who it says it is there.
#pragma once

#include <string>

namespace hollowgate::socks5 {

// Built field by field; never written out or parsed as URL text, so no part
// is escaped or decoded.
struct ProxyUrl {
    std::string scheme;
    std::string user;
    std::string password;
    bool hasPassword = false;
    std::string host;  // host ":" port, exactly as typed
};

}  // namespace hollowgate::socks5
