/*
 * Runs tables of server lines through ParseServerUrl and MaskServerLine. A line that parses yields
 * host, port, joined address, method and password; one that fails yields an error text, compared
 * character for character. In error texts and masked lines alike, "***" takes the place of the
 * user info, so a line can be quoted without its password. Rows share no state, and each check
 * names its row by the line itself.
 */
#include "shadowsocks/server_url.hpp"

#include <gtest/gtest.h>

namespace hollowgate::shadowsocks {
namespace {

// Every password in these lines is "s3cret" or holds it, so one check covers
// that no failure text gives it away.
constexpr std::string_view kSecret = "s3cret";

TEST(ServerUrl, Table) {
    struct Case {
        // An empty err means the line must parse and the five fields before it are compared.
        // Otherwise the line must fail with exactly that text, and those fields stay empty because
        // nothing reads them.
        std::string line, host, port, address, method, password, err;
    };
    // User info without a colon passes either as a known method name or as strict base64: "dummy"
    // is taken as it stands and ZHVtbXk= decodes to it, while the URL alphabet's "-" and "_" or
    // missing padding are refused. Ports above 65535 are refused because, cut to 16 bits, 65536
    // would become 0 and 99999 would become 34463.
    const Case cases[] = {
        // The three forms of the user info.
        {"ss://aes-256-gcm:s3cret@example.com:8388", "example.com", "8388", "example.com:8388", "aes-256-gcm", "s3cret", ""},
        {"ss://AES-256-GCM:s3cret@example.com:8388", "example.com", "8388", "example.com:8388", "AES-256-GCM", "s3cret", ""},
        {"ss://aes-256-gcm@example.com:8388", "example.com", "8388", "example.com:8388", "aes-256-gcm", "", ""},
        {"ss://dummy@127.0.0.1:8388", "127.0.0.1", "8388", "127.0.0.1:8388", "dummy", "", ""},
        {"ss://YWVzLTI1Ni1nY206czNjcmV0@example.com:8388", "example.com", "8388", "example.com:8388", "aes-256-gcm", "s3cret", ""},
        {"ss://YWVzLTEyOC1nY206czNjcmV0IQ==@example.com:8388", "example.com", "8388", "example.com:8388", "aes-128-gcm", "s3cret!", ""},
        // "+" as it stands, "/" percent-encoded.
        {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyZXQ+Pj4%2F@example.com:8388", "example.com", "8388", "example.com:8388",
         "chacha20-ietf-poly1305", "s3cret>>>?", ""},
        // Base64 of a method name alone.
        {"ss://ZHVtbXk=@example.com", "example.com", "8379", "example.com:8379", "dummy", "", ""},
        // The password runs from the first colon to the last "@".
        {"ss://aes-256-gcm:s3:cr@et@@example.com:8388", "example.com", "8388", "example.com:8388", "aes-256-gcm", "s3:cr@et@", ""},
        // Percent-decoding of user info and host.
        {"ss://aes-256-gcm:s3%40cr%2Fet@ex%2Dample.com:8388", "ex-ample.com", "8388", "ex-ample.com:8388", "aes-256-gcm", "s3@cr/et", ""},
        // Path, query and fragment are ignored.
        {"ss://aes-256-gcm:s3cret@example.com:8388/?plugin=obfs-local#Tokyo 1", "example.com", "8388", "example.com:8388", "aes-256-gcm",
         "s3cret", ""},
        // Port absent or empty.
        {"ss://aes-256-gcm:s3cret@example.com", "example.com", "8379", "example.com:8379", "aes-256-gcm", "s3cret", ""},
        {"ss://aes-256-gcm:s3cret@example.com:", "example.com", "8379", "example.com:8379", "aes-256-gcm", "s3cret", ""},
        {"ss://aes-256-gcm:s3cret@example.com:65535", "example.com", "65535", "example.com:65535", "aes-256-gcm", "s3cret", ""},
        {"ss://aes-256-gcm:s3cret@[2001:db8::1]", "2001:db8::1", "8379", "[2001:db8::1]:8379", "aes-256-gcm", "s3cret", ""},
        {"ss://aes-256-gcm:s3cret@[2001:db8::1]:8388", "2001:db8::1", "8388", "[2001:db8::1]:8388", "aes-256-gcm", "s3cret", ""},
        // No user info at all: the method stays empty for the caller to refuse.
        {"ss://", "", "8379", ":8379", "", "", ""},
        {"ss://example.com:8388", "example.com", "8388", "example.com:8388", "", "", ""},
        {"ss://@example.com:8388", "example.com", "8388", "example.com:8388", "", "", ""},

        // A user info without colon that is neither a method name nor strict base64.
        {"ss://AES-256-GCM@example.com:8388", "", "", "", "", "", "can't support \"***\""},
        {"ss://Y2hhY2hhMjAtaWV0Zi1wb2x5MTMwNTpzM2NyZXQ-Pj4_@example.com", "", "", "", "", "", "can't support \"***\""},
        {"ss://YWVzLTEyOC1nY206czNjcmV0IQ@example.com", "", "", "", "", "", "can't support \"***\""},
        {"ss://s3cret@example.com", "", "", "", "", "", "can't support \"***\""},

        // Not a valid URL.
        {"ss://aes-256-gcm:s3cret@example.com:8388 main server", "", "", "", "", "",
         "parse \"ss://***@example.com:8388 main server\": invalid port \":8388 main server\" after host"},
        {"ss://aes-256-gcm:s3cret@example.com:8388 # main server", "", "", "", "", "",
         "parse \"ss://***@example.com:8388 \": invalid port \":8388 \" after host"},
        {"ss://aes-256-gcm:s3cret@example.com:80x#name", "", "", "", "", "",
         "parse \"ss://***@example.com:80x\": invalid port \":80x\" after host"},
        {"ss://aes-256-gcm:s3cret@[::1]x", "", "", "", "", "", "parse \"ss://***@[::1]x\": invalid port \"x\" after host"},
        {"ss://aes-256-gcm:s3cret@example.com:8388\tx", "", "", "", "", "",
         "parse \"ss://***@example.com:8388\\tx\": invalid control character in URL"},
        {"ss://aes-256-gcm:s3cret\x1f@example.com\x7f", "", "", "", "", "",
         "parse \"ss://***@example.com\\x7f\": invalid control character in URL"},
        {"ss://aes-256-gcm:s3cret word@example.com", "", "", "", "", "", "parse \"ss://***@example.com\": invalid userinfo"},
        {"ss://aes-256-gcm:s3cret%zz@example.com", "", "", "", "", "", "parse \"ss://***@example.com\": invalid URL escape in userinfo"},
        {"ss://aes-256-gcm:s3cret@example.co%4", "", "", "", "", "", "parse \"ss://***@example.co%4\": invalid URL escape \"%4\""},
        {"ss://aes-256-gcm:s3cret@exa mple.com:8388", "", "", "", "", "",
         "parse \"ss://***@exa mple.com:8388\": invalid character \" \" in host name"},
        {"ss://aes-256-gcm:s3cret@2001:db8::1:8388", "", "", "", "", "",
         "parse \"ss://***@2001:db8::1:8388\": invalid character \":\" in host name"},
        {"ss://aes-256-gcm:s3cret@exa\"mple\\com", "", "", "", "", "",
         "parse \"ss://***@exa\\\"mple\\\\com\": invalid character \"\\\"\" in host name"},
        {"ss://aes-256-gcm:s3cret@[2001:db8::1:8388", "", "", "", "", "", "parse \"ss://***@[2001:db8::1:8388\": missing ']' in host"},
        // A port the system would wrap round to another one.
        {"ss://aes-256-gcm:s3cret@127.0.0.1:99999", "", "", "", "", "",
         "parse \"ss://***@127.0.0.1:99999\": invalid port \":99999\" after host"},
        {"ss://aes-256-gcm:s3cret@127.0.0.1:000000065536", "", "", "", "", "",
         "parse \"ss://***@127.0.0.1:000000065536\": invalid port \":000000065536\" after host"},
        // An unencoded "/", "?" or "#" cuts the authority inside the password:
        // no piece of it is quoted, whether or not the rest would parse.
        {"ss://aes-256-gcm:ab/s3cret@example.com:8388", "", "", "", "", "",
         "parse \"ss://***@example.com:8388\": invalid userinfo: \"/\", \"?\" and \"#\" in it must be percent-encoded"},
        {"ss://aes-256-gcm:s3cret?x@example.com:8388", "", "", "", "", "",
         "parse \"ss://***@example.com:8388\": invalid userinfo: \"/\", \"?\" and \"#\" in it must be percent-encoded"},
        {"ss://aes-256-gcm#s3cret@example.com", "", "", "", "", "",
         "parse \"ss://***@example.com\": invalid userinfo: \"/\", \"?\" and \"#\" in it must be percent-encoded"},
    };
    for (const auto& c : cases) {
        auto r = ParseServerUrl(c.line);
        if (c.err.empty()) {
            // ASSERT leaves the whole test here, because the checks below dereference r; rows
            // after a failing one do not run.
            ASSERT_TRUE(r) << c.line << ": " << r.error().Text();
            EXPECT_EQ(r->host, c.host) << c.line;
            // The port stays text. 8379 fills in both when no port is given and when the host ends
            // in a bare colon.
            EXPECT_EQ(r->port, c.port) << c.line;
            // The address puts back the brackets that host lacks: 2001:db8::1 and 8388 join as
            // [2001:db8::1]:8388. An empty host still gives ":8379".
            EXPECT_EQ(r->address, c.address) << c.line;
            // Before a colon the method keeps the line's spelling, so AES-256-GCM passes with a
            // password, though the same capitals without a colon are refused.
            EXPECT_EQ(r->method, c.method) << c.line;
            // Percent-decoding comes before base64: the row ending in %2F needs its "/" back
            // before it can decode to a password of s3cret>>>?.
            EXPECT_EQ(r->password, c.password) << c.line;
        } else {
            ASSERT_FALSE(r) << c.line;
            // The texts also fix the order of checks. The fragment goes first, so "8388 # main
            // server" complains of ":8388 " with its trailing space; a tab after the port is
            // reported as a control character, not as a bad port. Quoted text is escaped, so that
            // tab shows as a backslash and a "t".
            EXPECT_EQ(r.error().Text(), c.err) << c.line;
            // This search does not depend on the table, so a row whose expected text itself quoted
            // the secret would still fail.
            EXPECT_EQ(r.error().Text().find(kSecret), std::string::npos) << c.line;
        }
    }
}

TEST(ServerUrl, MaskedLine) {
    struct Case {
        std::string line, masked;
    };
    // The "@" that ends the user info is the last one before the path, so p@th survives whole.
    // When a "#" cuts the password short, as in s3c#ret, no "@" comes before it, and the mask
    // reaches past the "#" to the "@" that follows. Without user info the line comes back
    // unchanged, with no "***" added. Unlike the parse errors, a masked line keeps its fragment.
    const Case cases[] = {
        {"ss://aes-256-gcm:s3cret@example.com:8388#name", "ss://***@example.com:8388#name"},
        {"ss://YWVzLTI1Ni1nY206czNjcmV0@example.com", "ss://***@example.com"},
        {"ss://aes-256-gcm:s3:cr@et@example.com/p@th", "ss://***@example.com/p@th"},
        {"ss://aes-256-gcm:s3c#ret@example.com", "ss://***@example.com"},
        {"ss://example.com:8388", "ss://example.com:8388"},
        {"ss://", "ss://"},
    };
    for (const auto& c : cases) EXPECT_EQ(MaskServerLine(c.line), c.masked) << c.line;
}

}  // namespace
}  // namespace hollowgate::shadowsocks
