/*
 * Cuts the proxy text at its colons and fills a SOCKS5 URL from the parts.
 */
#include "manager/proxy_text.hpp"

#include <vector>

namespace hollowgate::manager {

net::Result<socks5::ProxyUrl> generateProxyUrlFromString(std::string_view text) {
    std::vector<std::string_view> parts;
    for (;;) {
        auto colon = text.find(':');
        parts.push_back(text.substr(0, colon));
        if (colon == std::string_view::npos) break;
        text.remove_prefix(colon + 1);
    }
    // An empty part counts, so "h:1:u:" passes with an empty password, while a colon inside a
    // password makes five parts and fails.
    if (parts.size() != 4) return net::Fail("invalid proxy");

    socks5::ProxyUrl url;
    url.scheme = "socks5";
    url.host.append(parts[0]).append(":").append(parts[1]);
    url.user = std::string(parts[2]);
    url.password = std::string(parts[3]);
    url.hasPassword = true;
    return url;
}

}  // namespace hollowgate::manager
