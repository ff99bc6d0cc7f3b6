#include "rewriter/rewriter.hpp"

#include <algorithm>

#include "net/address.hpp"

namespace hollowgate {

namespace {

std::string HostText(const socks5::SocksAddress& address) {
    if (!address.name.empty()) return address.name;
    if (address.ip.size() == 4) {
        asio::ip::address_v4::bytes_type b;
        std::copy(address.ip.begin(), address.ip.end(), b.begin());
        return IpText(asio::ip::address_v4(b));
    }
    if (address.ip.size() == 16) {
        asio::ip::address_v6::bytes_type b;
        std::copy(address.ip.begin(), address.ip.end(), b.begin());
        return IpText(asio::ip::address_v6(b));
    }
    // No address (or none of a known length): the host part stays empty.
    return {};
}

}  // namespace

std::string DestinationText(const socks5::SocksAddress& address) {
    return JoinHostPort(HostText(address), std::to_string(address.port));
}

std::pair<socks5::RequestContext, socks5::SocksAddress> Rewriter::Rewrite(const socks5::RequestContext& ctx,
                                                                          const socks5::SocksRequest& request) const {
    return {ctx.With(std::string(kHostnameKey), DestinationText(request.destination)), request.destination};
}

socks5::RewriteFunction RewriteStep() {
    return [rewriter = Rewriter()](const socks5::RequestContext& ctx, const socks5::SocksRequest& request) {
        return rewriter.Rewrite(ctx, request);
    };
}

}  // namespace hollowgate
