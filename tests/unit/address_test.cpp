/*
 * Checks how address and port texts are split, joined and parsed, down to the exact words of the
 * errors. Literal inputs go straight into the functions and nothing is shared between the tests,
 * so a reworded error message fails here as surely as a changed result.
 */
#include "net/address.hpp"

#include <gtest/gtest.h>

namespace hollowgate::net {
namespace {

TEST(SplitHostPort, Table) {
    struct Case {
        std::string in, host, port, err;
    };
    // A row with an empty err must split; in the others host and port are not compared. "host:"
    // splits into an empty port, while "host" without a colon is an error.
    const Case cases[] = {
        {"example.com:443", "example.com", "443", ""},
        {"[2001:db8::1]:80", "2001:db8::1", "80", ""},
        {":1080", "", "1080", ""},
        {"host:", "host", "", ""},
        {"host", "", "", "address host: missing port in address"},
        {"a:b:c", "", "", "address a:b:c: too many colons in address"},
        {"[::1", "", "", "address [::1: missing ']' in address"},
        {"[::1]", "", "", "address [::1]: missing port in address"},
        {"[::1]x:80", "", "", "address [::1]x:80: missing port in address"},
        {"a[b:80", "", "", "address a[b:80: unexpected '[' in address"},
        {"a]b:80", "", "", "address a]b:80: unexpected ']' in address"},
    };
    for (const auto& c : cases) {
        auto r = SplitHostPort(c.in);
        if (c.err.empty()) {
            // Must end the test on failure, because the next lines read host and port through r.
            ASSERT_TRUE(r) << c.in << ": " << r.error().Text();
            EXPECT_EQ(r->host, c.host) << c.in;
            EXPECT_EQ(r->port, c.port) << c.in;
        } else {
            ASSERT_FALSE(r) << c.in;
            EXPECT_EQ(r.error().Text(), c.err);
        }
    }
}

TEST(AddressText, JoinAndIp) {
    EXPECT_EQ(JoinHostPort("2001:db8::1", "443"), "[2001:db8::1]:443");
    EXPECT_EQ(JoinHostPort("example.com", "443"), "example.com:443");
    // An IPv4 address mapped into IPv6 is written in its plain IPv4 form.
    EXPECT_EQ(IpText(asio::ip::make_address("::ffff:192.0.2.1")), "192.0.2.1");
    EXPECT_EQ(IpText(asio::ip::make_address("2001:db8::1")), "2001:db8::1");
    EXPECT_FALSE(ParseIp("example.com"));
    EXPECT_TRUE(ParseIp("192.0.2.1"));
}

TEST(ParsePort, Table) {
    EXPECT_EQ(ParsePort("0").value(), 0);
    EXPECT_EQ(ParsePort("65535").value(), 65535);
    EXPECT_EQ(ParsePort("65536").error().Text(), "port \"65536\" out of range");
    EXPECT_EQ(ParsePort("8x").error().Text(), "invalid port \"8x\": not a number");
    EXPECT_EQ(ParsePort("").error().Text(), "invalid port \"\": not a number");
    // The second argument raises the lowest port accepted: 0 passes by default above, but is out
    // of range once the minimum is 1.
    EXPECT_EQ(ParsePort("0", 1).error().Text(), "port \"0\" out of range");
}

}  // namespace
}  // namespace hollowgate::net
