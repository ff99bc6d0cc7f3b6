#include "text/escape.hpp"

#include <gtest/gtest.h>

namespace hollowgate::text {
namespace {

TEST(EscapeControl, Table) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"example.com", "example.com"},
        {"a\nb\r\tc", "a\\nb\\r\\tc"},
        {std::string("nul\0end", 7), "nul\\x00end"},
        {"\x1b[31mred\x7f", "\\x1b[31mred\\x7f"},
        // C1 controls in UTF-8 (U+009B is a one-byte CSI to some terminals).
        {"\xc2\x9b"
         "2J \xc2\x80",
         "\\u009b2J \\u0080"},
        // Other non-ASCII text and backslashes stay.
        {"caf\xc3\xa9 \xc2\xa0 \\x41", "caf\xc3\xa9 \xc2\xa0 \\x41"},
        {"\xc2", "\xc2"},
    };
    for (const auto& c : cases) EXPECT_EQ(EscapeControl(c.in), c.out) << c.in;
}

}  // namespace
}  // namespace hollowgate::text
