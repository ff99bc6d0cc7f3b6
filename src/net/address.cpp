/*
 * Takes host:port texts apart and joins them, and turns IP addresses into text and back. Splitting
 * checks only colons and brackets, so an empty host or port gets through; ParsePort is what
 * rejects a port that is empty, not decimal or out of range. Endpoint texts go through Unmap
 * first, then get brackets if a colon is left.
 */
#include "net/address.hpp"

#include <charconv>

#include "text/digits.hpp"

namespace hollowgate::net {

Result<HostPort> SplitHostPort(std::string_view text) {
    auto bad = [&](std::string_view why) { return Fail("address " + std::string(text) + ": " + std::string(why)); };
    auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return bad("missing port in address");
    std::string_view host;
    std::size_t bracketFrom = 0, closeFrom = 0;  // where stray brackets are looked for
    // A colon was found, so the text is not empty and front() is valid.
    if (text.front() == '[') {
        auto close = text.find(']');
        if (close == std::string_view::npos) return bad("missing ']' in address");
        // The last colon must directly follow the bracket: "[::1]" has no port, "[::1]:80:90" one
        // colon too many.
        if (close + 1 != colon) {
            if (close + 1 == text.size() || text[close + 1] != ':') return bad("missing port in address");
            return bad("too many colons in address");
        }
        host = text.substr(1, close - 1);
        bracketFrom = 1;
        closeFrom = close + 1;
    } else {
        host = text.substr(0, colon);
        if (host.find(':') != std::string_view::npos) return bad("too many colons in address");
    }
    // Both searches run on into the port; a bracketed host's own '[' and ']' are skipped, so
    // "[::1]:8]" still fails.
    if (text.find('[', bracketFrom) != std::string_view::npos) return bad("unexpected '[' in address");
    if (text.find(']', closeFrom) != std::string_view::npos) return bad("unexpected ']' in address");
    return HostPort{std::string(host), std::string(text.substr(colon + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
    std::string out;
    out.reserve(host.size() + port.size() + 3);
    if (host.find(':') != std::string_view::npos) {
        out.append("[").append(host).append("]");
    } else {
        out.append(host);
    }
    out.append(":").append(port);
    return out;
}

Result<std::uint16_t> ParsePort(std::string_view text, std::uint16_t min) {
    unsigned long value = 0;
    // from_chars alone would take "80x" as 80, stopping at the first non-digit.
    if (text.empty() || !text::AllDigits(text)) return Fail("invalid port \"" + std::string(text) + "\": not a number");
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // 70000 fits unsigned long and is caught here, before the cast could wrap it to 4464.
    if (ec != std::errc{} || value > 65535 || value < min) return Fail("port \"" + std::string(text) + "\" out of range");
    return static_cast<std::uint16_t>(value);
}

asio::ip::address Unmap(const asio::ip::address& ip) {
    if (ip.is_v6() && ip.to_v6().is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, ip.to_v6());
    return ip;
}

std::string IpText(const asio::ip::address& ip) { return Unmap(ip).to_string(); }

std::string EndpointText(const asio::ip::tcp::endpoint& ep) { return JoinHostPort(IpText(ep.address()), std::to_string(ep.port())); }

std::optional<asio::ip::address> ParseIp(std::string_view text) {
    std::error_code ec;
    auto ip = asio::ip::make_address(std::string(text), ec);
    if (ec) return std::nullopt;
    // Zone suffixes ("fe80::1%eth0") are not plain IP texts here.
    if (text.find('%') != std::string_view::npos) return std::nullopt;
    return ip;
}

}  // namespace hollowgate::net
