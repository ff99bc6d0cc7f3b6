/*
 * The callable from RewriteStep passes each request to a Rewriter, which formats the destination
 * through DestinationText and returns the extended context beside the untouched destination.
 */
#include "rewriter/rewriter.hpp"

#include "net/address.hpp"
#include "socks5/codec.hpp"

namespace hollowgate::rewriter {

namespace {

// A name wins over address bytes and is used exactly as it came, with no lookup.
std::string HostText(const socks5::SocksAddress& address) {
    if (!address.name.empty()) return address.name;
    // No address (or none of a known length): the host part stays empty.
    auto ip = socks5::IpOf(address);
    return ip ? net::IpText(*ip) : std::string();
}

}  // namespace

std::string DestinationText(const socks5::SocksAddress& address) {
    return net::JoinHostPort(HostText(address), std::to_string(address.port));
}

std::pair<socks5::RequestContext, socks5::SocksAddress> Rewriter::Rewrite(const socks5::RequestContext& ctx,
                                                                          const socks5::SocksRequest& request) const {
    return {ctx.With(std::string(kHostnameKey), DestinationText(request.destination)), request.destination};
}

socks5::RewriteFunction RewriteStep() {
    // The lambda owns its Rewriter, so the returned function stays valid after this call ends.
    return [rewriter = Rewriter()](const socks5::RequestContext& ctx, const socks5::SocksRequest& request) {
        return rewriter.Rewrite(ctx, request);
    };
}

}  // namespace hollowgate::rewriter
