#include "shadowsocks/server_url.hpp"

#include <sodium.h>

#include <optional>
#include <utility>

#include "net/address.hpp"
#include "shadowsocks/crypto_config.hpp"
#include "shadowsocks/method.hpp"
#include "text/digits.hpp"
#include "text/escape.hpp"

namespace hollowgate::shadowsocks {

namespace {

constexpr std::string_view kScheme = "ss://";
constexpr std::string_view kMask = "***";
// The Shadowsocks server port a server line means when it names none.
constexpr std::string_view kServerPortWhenOmitted = "8379";
constexpr auto kNoPos = std::string_view::npos;

bool IsAlnum(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }
bool IsUnreserved(unsigned char c) { return IsAlnum(c) || c == '-' || c == '.' || c == '_' || c == '~'; }
bool IsSubDelim(unsigned char c) { return c != 0 && std::string_view("!$&'()*+,;=").find(static_cast<char>(c)) != kNoPos; }

int HexValue(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// '@' is let through although the standard reserves it: the user info runs to
// the last '@', so a password may hold it as typed.
bool AllowedInUserInfo(unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':' || c == '%' || c == '@'; }

// Bytes above ASCII are let through for internationalised names; the system's
// resolver judges them.
bool AllowedInName(unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c >= 0x80; }

// Between square brackets: IPv6 and the future literal forms.
bool AllowedInLiteral(unsigned char c) { return IsUnreserved(c) || IsSubDelim(c) || c == ':'; }

// Double-quoted, with a backslash before quotes and backslashes and control
// characters as escapes, so the text stays on one line of the log.
std::string Quote(std::string_view s) {
    std::string out;
    out.reserve(s.size() + 2);
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            default:
                if (text::IsControl(c)) {
                    text::AppendControlEscape(out, c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

// The part of the line to hide: from behind "://" to the last '@' of the
// authority, or of the whole line when the authority holds none.
std::optional<std::pair<std::size_t, std::size_t>> MaskSpan(std::string_view line) {
    auto sep = line.find("://");
    std::size_t begin = sep == kNoPos ? 0 : sep + 3;
    auto authorityEnd = line.find_first_of("/?#", begin);
    auto at = line.substr(0, authorityEnd).rfind('@');
    if (at == kNoPos || at < begin) at = line.rfind('@');
    if (at == kNoPos || at < begin) return std::nullopt;
    return std::pair{begin, at};
}

// Percent-decodes text. With a character test, each character outside a
// "%XX" is checked as well, in order, so the first fault of the text is the
// one reported.
net::Result<std::string> PercentDecode(std::string_view s, bool (*allowed)(unsigned char)) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        auto c = static_cast<unsigned char>(s[i]);
        if (c == '%') {
            int hi = i + 1 < s.size() ? HexValue(static_cast<unsigned char>(s[i + 1])) : -1;
            int lo = i + 2 < s.size() ? HexValue(static_cast<unsigned char>(s[i + 2])) : -1;
            if (hi < 0 || lo < 0) return net::Fail("invalid URL escape " + Quote(s.substr(i, 3)));
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else if (allowed && !allowed(c)) {
            return net::Fail("invalid character " + Quote(s.substr(i, 1)) + " in host name");
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

// Empty, or a colon and nothing but digits.
bool ValidOptionalPort(std::string_view colonPort) {
    if (colonPort.empty()) return true;
    if (colonPort.front() != ':') return false;
    return text::AllDigits(colonPort.substr(1));
}

// Host and port of the authority behind the user info.
net::Result<net::HostPort> ParseHost(std::string_view text) {
    std::string_view host = text;
    std::string_view colonPort;
    bool literal = text.starts_with('[');
    if (literal) {
        auto close = text.rfind(']');
        if (close == kNoPos) return net::Fail("missing ']' in host");
        host = text.substr(1, close - 1);
        colonPort = text.substr(close + 1);
    } else if (auto colon = text.rfind(':'); colon != kNoPos) {
        host = text.substr(0, colon);
        colonPort = text.substr(colon);
    }
    // The range too: the system would take a larger port modulo 65536.
    if (!ValidOptionalPort(colonPort) || (colonPort.size() > 1 && !net::ParsePort(colonPort.substr(1)))) {
        return net::Fail("invalid port " + Quote(colonPort) + " after host");
    }
    auto decoded = PercentDecode(host, literal ? AllowedInLiteral : AllowedInName);
    if (!decoded) return net::Fail(decoded.error());
    std::string_view port = colonPort.empty() ? colonPort : colonPort.substr(1);
    return net::HostPort{std::move(*decoded), std::string(port.empty() ? kServerPortWhenOmitted : port)};
}

// Strict padded base64 of the standard alphabet; anything else is refused
// rather than guessed at.
std::optional<std::string> DecodeBase64(std::string_view text) {
    if (!SodiumReady()) return std::nullopt;
    std::string out(text.size() / 4 * 3 + 3, '\0');
    std::size_t length = 0;
    if (sodium_base642bin(reinterpret_cast<unsigned char*>(out.data()), out.size(), text.data(), text.size(), nullptr, &length, nullptr,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    out.resize(length);
    return out;
}

void SplitMethod(std::string_view text, ServerUrl& url) {
    auto colon = text.find(':');
    url.method = text.substr(0, colon);
    url.password = colon == kNoPos ? std::string() : std::string(text.substr(colon + 1));
}

}  // namespace

std::string MaskServerLine(std::string_view line) {
    auto span = MaskSpan(line);
    if (!span) return std::string(line);
    std::string out;
    out.reserve(line.size());
    out.append(line.substr(0, span->first)).append(kMask).append(line.substr(span->second));
    return out;
}

net::Result<ServerUrl> ParseServerUrl(std::string_view line) {
    auto invalid = [line](const std::string& reason) {
        auto shown = MaskServerLine(line);
        if (auto hash = shown.find('#'); hash != std::string::npos) shown.resize(hash);
        return net::Fail("parse " + Quote(shown) + ": " + reason);
    };
    for (unsigned char c : line) {
        if (text::IsControl(c)) return invalid("invalid control character in URL");
    }
    if (!line.starts_with(kScheme)) return invalid("not an \"ss://\" URL");

    auto rest = line.substr(kScheme.size());
    auto authority = rest.substr(0, rest.find_first_of("/?#"));
    auto at = authority.rfind('@');
    // An "@" only behind the authority: a "/", "?" or "#" typed in the
    // password cut it short.  Whatever the parse would say next quotes a
    // piece of that password.
    if (at == kNoPos && rest.substr(authority.size()).find('@') != kNoPos) {
        return invalid("invalid userinfo: \"/\", \"?\" and \"#\" in it must be percent-encoded");
    }
    auto hostPort = at == kNoPos ? authority : authority.substr(at + 1);

    // The host comes first, as the authority is read from its end.
    auto host = ParseHost(hostPort);
    if (!host) return invalid(host.error().Text());
    ServerUrl url;
    url.host = std::move(host->host);
    url.port = std::move(host->port);
    url.address = net::JoinHostPort(url.host, url.port);
    if (at == kNoPos) return url;

    auto rawUserInfo = authority.substr(0, at);
    for (unsigned char c : rawUserInfo) {
        if (!AllowedInUserInfo(c)) return invalid("invalid userinfo");
    }
    auto userInfo = PercentDecode(rawUserInfo, nullptr);
    // The escape itself is not quoted: it is a piece of the password.
    if (!userInfo) return invalid("invalid URL escape in userinfo");

    if (userInfo->find(':') != std::string::npos) {
        SplitMethod(*userInfo, url);
    } else if (FindMethod(*userInfo) != nullptr) {
        url.method = std::move(*userInfo);
    } else if (auto plain = DecodeBase64(*userInfo)) {
        SplitMethod(*plain, url);
    } else {
        return net::Fail("can't support " + Quote(kMask));
    }
    return url;
}

}  // namespace hollowgate::shadowsocks
