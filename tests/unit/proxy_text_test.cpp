/*
 * Checks how a remote proxy's text becomes a SOCKS5 URL, and how a host text becomes the address
 * to dial. The first step splits on colons and keeps each part as typed; the second fills in port
 * 1080 where no usable port is given. Both are run over tables of odd input.
 */
#include "manager/proxy_text.hpp"

#include <gtest/gtest.h>

#include "socks5/client.hpp"

namespace hollowgate::manager {
namespace {

TEST(ProxyUrl, FromRemoteProxyText) {
    struct Case {
        std::string in;
        bool ok;
        std::string host, user, password;
    };
    // The text must have exactly three colons. The first two parts, joined again by their colon,
    // form the host, so ":::" gives the host ":" with an empty user and password. "::1:1080:u:p"
    // has five colons and is refused.
    const Case cases[] = {
        {"proxy.example:1080:alice:secret", true, "proxy.example:1080", "alice", "secret"},
        {" h : 1 : u : p ", true, " h : 1 ", " u ", " p "},  // nothing is trimmed
        {"h:1080:u:p ", true, "h:1080", "u", "p "},
        {":::", true, ":", "", ""},
        {"h::u:p", true, "h:", "u", "p"},
        {"%41:1080:%42:%43", true, "%41:1080", "%42", "%43"},  // no percent-decoding
        {"", false, "", "", ""},
        {"h:1080:u", false, "", "", ""},
        {"h:1080:u:pa:ss", false, "", "", ""},
        {"::1:1080:u:p", false, "", "", ""},
    };
    for (const auto& c : cases) {
        auto r = generateProxyUrlFromString(c.in);
        if (!c.ok) {
            ASSERT_FALSE(r) << "'" << c.in << "'";
            EXPECT_EQ(r.error().Text(), "invalid proxy");
            continue;
        }
        ASSERT_TRUE(r) << "'" << c.in << "': " << r.error().Text();
        EXPECT_EQ(r->scheme, "socks5");
        EXPECT_EQ(r->host, c.host) << c.in;
        EXPECT_EQ(r->user, c.user) << c.in;
        EXPECT_EQ(r->password, c.password) << c.in;
        // Holds for an empty password too, as in the ":::" row.
        EXPECT_TRUE(r->hasPassword) << c.in;
    }
}

TEST(ProxyUrl, ProxyAddress) {
    // A port that is not all digits is taken as part of the host: "h:80x" becomes a host with a
    // colon, hence the brackets, and gets port 1080. Digits are not checked for range, so 99999
    // passes. Brackets are put back only around a host with a colon, so "[h]:80" loses them.
    const std::pair<std::string, std::string> cases[] = {
        {"proxy.example:1080", "proxy.example:1080"},
        {"proxy.example:", "proxy.example:1080"},
        {"proxy.example", "proxy.example:1080"},
        {"h:0080", "h:0080"},  // a numeric port stays as typed
        {"h:99999", "h:99999"},
        {"h:80x", "[h:80x]:1080"},
        {"h: 80", "[h: 80]:1080"},
        {":", ":1080"},
        {"", ":1080"},
        {"[::1]:8080", "[::1]:8080"},
        {"[::1]", "[::1]:1080"},
        {"[h]:80", "h:80"},
        {"::1", "[:]:1"},  // a bare IPv6 text splits at its last colon too
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(socks5::ProxyAddress(in), want) << "'" << in << "'";
}

}  // namespace
}  // namespace hollowgate::manager
