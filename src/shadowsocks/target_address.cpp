#include "shadowsocks/target_address.hpp"

#include "net/address.hpp"
#include "net/socks_address.hpp"

namespace hollowgate::shadowsocks {

net::Result<TargetAddress> TargetAddress::Parse(std::string_view target) {
    auto hp = net::SplitHostPort(target);
    if (!hp) return net::Fail(hp.error());
    auto ip = hp->host.empty() ? std::optional(asio::ip::address(asio::ip::address_v4::any())) : net::ParseIp(hp->host);
    if (!ip && hp->host.size() > net::kMaxNameSize) return net::Fail("unrecognized address type");
    auto port = net::ParsePort(hp->port);
    if (!port) return net::Fail(port.error());

    TargetAddress t;
    const std::size_t size = ip ? net::EncodeAddressForm(*ip, *port, t.bytes_) : net::EncodeAddressForm(hp->host, *port, t.bytes_);
    // The pieces separate writes would make: type (with a name's length),
    // address, port; an empty host sends type and 0.0.0.0 together.
    // Why pieces at all: the clients Shadowsocks servers usually meet write
    // the three fields with a write each, so an AEAD tunnel opens with three
    // small sealed chunks.  Any server takes one chunk as well, but the
    // first packet's size would then set this program apart from those
    // clients, and the known-answer wire vectors would no longer match
    // byte for byte.  The pieces still leave in one socket write
    // (Tunnel::WriteHead), so a server that parses the address from its
    // first read sees it whole.
    auto cut = [&](std::size_t at) { t.begin_[++t.count_] = at; };
    if (!hp->host.empty()) cut(net::ParseAddressForm(std::span(t.bytes_).first(size)).addressAt);
    cut(size - 2);
    cut(size);
    return t;
}

}  // namespace hollowgate::shadowsocks
