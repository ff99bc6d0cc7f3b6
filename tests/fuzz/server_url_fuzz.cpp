// The server-list text as a user pastes it: the filter that picks the lines,
// the URL parser, the masking of failure texts, and the tunnel dialer made
// from a line (method lookup and key derivation, no connection).
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.hpp"
#include "net/address.hpp"
#include "shadowsocks/server_list.hpp"
#include "shadowsocks/server_url.hpp"
#include "shadowsocks/tunnel.hpp"
#include "text/unicode_space.hpp"

namespace {

using namespace hollowgate;
using namespace hollowgate::shadowsocks;

// A failure text less the parser's own words, which a line may happen to
// spell ("ss:/", "port"): what is left came from the line.
std::string UserParts(std::string text) {
    static constexpr std::string_view kWords[] = {
        "parse ",
        "not an \"ss://\" URL",
        "invalid control character in URL",
        "missing ']' in host",
        "invalid port ",
        " after host",
        "invalid URL escape ",
        "invalid character ",
        " in host name",
        "invalid userinfo",
        "can't support ",
        "in userinfo",
        ": \"/\", \"?\" and \"#\" in it must be percent-encoded",
    };
    for (auto word : kWords) {
        for (auto at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) text.replace(at, word.size(), "\x01");
    }
    return text;
}

// The parse of one line, and what its texts promise.
void CheckLine(std::string_view line) {
    const std::string masked = MaskServerLine(line);
    auto url = ParseServerUrl(line);
    if (url) {
        FUZZ_CHECK(!url->port.empty());
        FUZZ_CHECK(url->port.find_first_not_of("0123456789") == std::string::npos);
        FUZZ_CHECK(url->port.size() > 5 ? url->port.find_first_not_of('0') >= url->port.size() - 5 : true);
        FUZZ_CHECK(std::stoul(url->port.substr(url->port.size() > 5 ? url->port.size() - 5 : 0)) <= 65535);
        FUZZ_CHECK(url->address == net::JoinHostPort(url->host, url->port));
    } else if (masked != line) {
        // What the mask hides (from behind "://" to its "@") shows nowhere in
        // the failure text.  Not looked for where it may turn up by chance:
        // when short, when the rest of the line holds it, or when escapes
        // the failure text adds could spell it.
        auto sep = line.find("://");
        std::size_t begin = sep == std::string_view::npos ? 0 : sep + 3;
        FUZZ_CHECK(masked.size() >= begin + 3 && masked.compare(begin, 3, "***") == 0);
        auto hidden = line.substr(begin, line.size() + 3 - masked.size());
        bool control = std::ranges::any_of(line, [](unsigned char c) { return c < 0x20 || c == 0x7F; });
        if (hidden.size() >= 4 && masked.find(hidden) == std::string::npos && !control &&
            hidden.find_first_of("\\\"") == std::string_view::npos) {
            FUZZ_CHECK(UserParts(url.error().Text()).find(hidden) == std::string::npos);
        }
    }
    (void)TunnelDialer::Make(line);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);

    // The whole input as one line, and as the list it would be.
    CheckLine(text);
    auto lines = FilterServerLines(text);
    std::size_t breaks = 0;
    for (char c : text) breaks += c == '\n';
    FUZZ_CHECK(lines.size() <= breaks + 1);
    for (const auto& line : lines) {
        FUZZ_CHECK(line.starts_with("ss://"));
        FUZZ_CHECK(line.find('\n') == std::string::npos);
        FUZZ_CHECK(text::TrimUnicodeSpace(line) == line);
        FUZZ_CHECK(text.find(line) != std::string_view::npos);
        CheckLine(line);
    }
    return 0;
}
