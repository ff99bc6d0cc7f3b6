// Stores the destination of a request as host:port text under "hostname",
// from where the dial function takes it, so names stay unresolved here.
#pragma once

#include <string>
#include <utility>

#include "socks5/request.hpp"
#include "socks5/request_context.hpp"
#include "socks5/server.hpp"

namespace hollowgate::rewriter {

inline constexpr std::string_view kHostnameKey = "hostname";

// host:port of a destination: the name when there is one, else the IP text
// (an IPv4-mapped address prints dotted; empty when there is no address);
// the host in square brackets when it holds a colon.  The local service
// forms its dial text the same way.
std::string DestinationText(const socks5::SocksAddress& address);

class Rewriter {
public:
    // The context plus the "hostname" entry, and the destination unchanged.
    std::pair<socks5::RequestContext, socks5::SocksAddress> Rewrite(const socks5::RequestContext& ctx,
                                                                    const socks5::SocksRequest& request) const;
};

// The rewriter as the local service's step.
socks5::RewriteFunction RewriteStep();

}  // namespace hollowgate::rewriter
