// The SOCKS5 wire functions fed a byte at a time: each answer "need more"
// names exactly the bytes still due, so a reader never takes a byte that
// belongs to what follows.
#include <gtest/gtest.h>

#include "socks5/codec.hpp"
#include "support/peers.hpp"

namespace hollowgate::socks5 {
namespace {

using test::FromHex;

// A loop plays the reader: it shows the parser only the bytes asked for so far, notes each new
// total and stops at Ok or Error. Should the parser keep asking, the guard stops it after ten
// rounds, and ten entries match no row.
TEST(Socks5Codec, ReplyReadInExactSteps) {
    // steps: the sizes asked for, in order, before the whole reply is there.
    struct Case {
        std::string name, hex;
        // Totals counted from the first byte, not increments. For the three-byte name, 4 covers
        // the head, 5 adds the length byte, and 5 + 3 + 2 gives 10.
        std::vector<std::size_t> steps;
        // Empty when the reply must parse. The error rows are all decided on the first 4 bytes, so
        // their address is never asked for.
        std::string error;
    };
    const Case cases[] = {
        {"IPv4 bound address",
         "05000001"
         "7f000001"
         "1f90",
         {4, 10},
         ""},
        {"IPv6 bound address",
         "05000004"
         "00000000000000000000000000000001"
         "1f90",
         {4, 22},
         ""},
        {"name bound address",
         "05000003"
         "03"
         "616263"
         "1f90",
         {4, 5, 10},
         ""},
        {"empty name",
         "05000003"
         "00"
         "1f90",
         {4, 5, 7},
         ""},
        {"refused",
         "05050001"
         "00000000"
         "0000",
         {4},
         "unknown error connection refused"},
        {"code 9",
         "05090001"
         "00000000"
         "0000",
         {4},
         "unknown error unknown code: 9"},
        {"version 4",
         "04000001"
         "00000000"
         "0000",
         {4},
         "unexpected protocol version 4"},
        {"reserved byte set",
         "05000101"
         "00000000"
         "0000",
         {4},
         "non-zero reserved field"},
        {"address type 7",
         "05000007"
         "00000000"
         "0000",
         {4},
         "unknown address type 7"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = FromHex(c.hex + "ff");  // a byte of the destination's behind it
        std::vector<std::size_t> steps;
        // Starting from nothing makes the parser answer an empty span first, with 4.
        std::size_t have = 0;
        for (int guard = 0; guard < 10; ++guard) {
            auto parsed = ParseReply(std::span(bytes).first(have));
            if (parsed.status == net::ParseStatus::Error) {
                EXPECT_EQ(parsed.error, c.error);
                break;
            }
            if (parsed.status == net::ParseStatus::Ok) {
                // The appended ff must stay out of the size: the IPv4 reply is 10 bytes in a
                // buffer of 11.
                EXPECT_EQ(parsed.size, bytes.size() - 1);
                EXPECT_EQ(c.error, "");
                break;
            }
            steps.push_back(parsed.size);
            ASSERT_GT(parsed.size, have);
            have = parsed.size;
        }
        EXPECT_EQ(steps, c.steps);
    }
}

// Each request is cut at every length below its own and then parsed whole.
TEST(Socks5Codec, RequestFromAnyPrefix) {
    struct Case {
        std::string name, hex;
        net::ParseStatus status;
        // Tells address type 2 apart from a wrong version. The server's table expects a reply with
        // code 08 for the first and no reply for the second.
        bool unknownType;
        // An Ok row fills one of the two: the name as text, or the address as hex.
        std::string name_, ip;
        std::uint16_t port;
    };
    const Case cases[] = {
        {"IPv4",
         "05010001"
         "c000020a"
         "01bb",
         net::ParseStatus::Ok, false, "", "c000020a", 443},
        {"name",
         "05010003"
         "0b"
         "6578616d706c652e636f6d"
         "01bb",
         net::ParseStatus::Ok, false, "example.com", "", 443},
        {"IPv6",
         "05010004"
         "20010db8000000000000000000000001"
         "0050",
         net::ParseStatus::Ok, false, "", "20010db8000000000000000000000001", 80},
        {"version 4",
         "04010001"
         "c000020a"
         "01bb",
         net::ParseStatus::Error, false, "", "", 0},
        {"address type 2",
         "05010002"
         "00000000"
         "0000",
         net::ParseStatus::Error, true, "", "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto bytes = FromHex(c.hex);
        // Every shorter prefix asks for more, or already knows it is wrong.
        for (std::size_t n = 0; n < bytes.size(); ++n) {
            auto parsed = ParseRequest(std::span(bytes).first(n));
            // Leaves the prefix loop only; the whole request is still checked below.
            if (c.status == net::ParseStatus::Error && parsed.status == net::ParseStatus::Error) break;
            ASSERT_EQ(parsed.status, net::ParseStatus::NeedMore) << n;
            // The answer must lie between n + 1 and the full length, so a reader makes progress
            // and takes nothing beyond the request. The name row has 4 + 1 + 11 + 2 = 18 bytes, so
            // 18 is its ceiling.
            EXPECT_GT(parsed.size, n);
            EXPECT_LE(parsed.size, bytes.size());
        }
        auto parsed = ParseRequest(bytes);
        ASSERT_EQ(parsed.status, c.status);
        EXPECT_EQ(parsed.unknownAddressType, c.unknownType);
        if (c.status != net::ParseStatus::Ok) continue;
        EXPECT_EQ(parsed.size, bytes.size());
        EXPECT_EQ(parsed.request.command, kCommandConnect);
        EXPECT_EQ(parsed.request.destination.name, c.name_);
        std::vector<std::byte> ip;
        // ToHex is given std::byte, so the address is converted byte by byte. A request for a name
        // has no address bytes and compares as an empty string.
        for (auto b : parsed.request.destination.ip) ip.push_back(std::byte{b});
        EXPECT_EQ(test::ToHex(ip), c.ip);
        EXPECT_EQ(parsed.request.destination.port, c.port);
    }
}

}  // namespace
}  // namespace hollowgate::socks5
