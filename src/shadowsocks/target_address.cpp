#include "shadowsocks/target_address.hpp"

#include <cstring>

#include "net/address.hpp"

namespace hollowgate::shadowsocks {

Result<TargetAddress> TargetAddress::Parse(std::string_view target) {
    auto hp = SplitHostPort(target);
    if (!hp) return Fail(hp.error());
    auto ip = hp->host.empty() ? std::optional(asio::ip::address(asio::ip::address_v4::any())) : ParseIp(hp->host);
    if (!ip && hp->host.size() > 255) return Fail("unrecognized address type");
    auto port = ParsePort(hp->port);
    if (!port) return Fail(port.error());

    TargetAddress t;
    std::size_t n = 0;
    auto put = [&](std::span<const unsigned char> b) {
        std::memcpy(t.bytes_.data() + n, b.data(), b.size());
        n += b.size();
    };
    auto cut = [&] { t.begin_[++t.count_] = n; };
    if (ip) ip = Unmap(*ip);
    if (ip && ip->is_v4()) {
        t.bytes_[n++] = std::byte{0x01};
        if (!hp->host.empty()) cut();  // an empty host sends type and 0.0.0.0 together
        put(ip->to_v4().to_bytes());
    } else if (ip) {
        t.bytes_[n++] = std::byte{0x04};
        cut();
        put(ip->to_v6().to_bytes());
    } else {
        t.bytes_[n++] = std::byte{0x03};
        t.bytes_[n++] = static_cast<std::byte>(hp->host.size());
        cut();
        put({reinterpret_cast<const unsigned char*>(hp->host.data()), hp->host.size()});
    }
    cut();
    const unsigned char portBytes[2] = {static_cast<unsigned char>(*port >> 8), static_cast<unsigned char>(*port & 0xFF)};
    put(portBytes);
    cut();
    return t;
}

}  // namespace hollowgate::shadowsocks
