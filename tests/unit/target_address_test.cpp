/*
 * Parses host:port strings and checks either the encoded address, piece by piece, or the exact
 * error text.
 */
#include "shadowsocks/target_address.hpp"

#include <gtest/gtest.h>

#include "support/peers.hpp"

namespace hollowgate::shadowsocks {
namespace {

TEST(TargetAddress, EncodingTable) {
    struct Case {
        // An empty err marks a target that must parse; otherwise pieces is never looked at.
        std::string target;
        std::vector<std::string> pieces;
        std::string err;
    };
    // The length goes in one byte after the type 03, so 255 (ff) is the longest name that fits and
    // 256 must be refused.
    const std::string name255(255, 'a');
    const Case cases[] = {
        {"example.com:443", {"030b", "6578616d706c652e636f6d", "01bb"}, ""},
        {"192.0.2.1:80", {"01", "c0000201", "0050"}, ""},
        {"[2001:db8::1]:443", {"04", "20010db8000000000000000000000001", "01bb"}, ""},
        {"[::ffff:192.0.2.1]:443", {"01", "c0000201", "01bb"}, ""},
        {":1080", {"0100000000", "0438"}, ""},
        {"host:0", {"0304", "686f7374", "0000"}, ""},
        {name255 + ":1", {"03ff", test::ToHex(test::Bytes(name255)), "0001"}, ""},
        {std::string(256, 'a') + ":1", {}, "unrecognized address type"},
        {"host:65536", {}, "port \"65536\" out of range"},
        {"host:x", {}, "invalid port \"x\": not a number"},
        {"host", {}, "address host: missing port in address"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target.substr(0, 40));
        auto t = TargetAddress::Parse(c.target);
        if (!c.err.empty()) {
            ASSERT_FALSE(t);
            EXPECT_EQ(t.error().Text(), c.err);
            continue;
        }
        ASSERT_TRUE(t) << t.error().Text();
        // Comparing the list rather than the joined bytes also pins where the pieces are split.
        std::vector<std::string> got;
        for (std::size_t i = 0; i < t->PieceCount(); ++i) got.push_back(test::ToHex(t->Piece(i)));
        EXPECT_EQ(got, c.pieces);
    }
}

}  // namespace
}  // namespace hollowgate::shadowsocks
