// A server line as a URL: ss://userinfo@host:port, with the method and
// password taken from the user info.
#pragma once

#include <string>
#include <string_view>

#include "net/error.hpp"

namespace hollowgate::shadowsocks {

struct ServerUrl {
    std::string host;     // percent-decoded, without square brackets
    std::string port;     // "8379" when absent or empty
    std::string address;  // host:port, an IPv6 host in square brackets
    std::string method;   // as written, not lowered; "" when there is no user info
    std::string password;
};

// Parses by the generic URL syntax; path, query and fragment are ignored.
// The user info is "method:password", a method name of the table alone, or
// padded standard base64 of "method:password". No failure text shows the
// password: quoted lines and user infos come masked.
net::Result<ServerUrl> ParseServerUrl(std::string_view line);

// The line with its user info masked, for texts that quote it: everything
// between "ss://" and the authority's last "@" becomes "***". When a stray
// "/", "?" or "#" cut the authority short of every "@", the mask runs to the
// line's last "@", so an unencoded password still does not show.
std::string MaskServerLine(std::string_view line);

}  // namespace hollowgate::shadowsocks
