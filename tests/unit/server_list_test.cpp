#include "shadowsocks/server_list.hpp"

#include <gtest/gtest.h>

namespace hollowgate::shadowsocks {
namespace {

TEST(FilterServerLines, Table) {
    using Lines = std::vector<std::string>;
    struct Case {
        std::string text;
        Lines lines;
    };
    const std::string a = "ss://aes-256-gcm:pw@192.0.2.1:8388";
    const std::string b = "ss://dummy@192.0.2.2:8388";
    const Case cases[] = {
        // Indented and capitalised lines do not count; CR LF ends lose their CR;
        // duplicates stay.
        {a + "\n  " + a + "\nSS://dummy@192.0.2.3:8388\n" + b + "\r\n\n" + a, {a, b, a}},
        {"", {}},
        {"\n\n", {}},
        {"# servers\nhttp://192.0.2.1/\n\tss://dummy@192.0.2.3", {}},
        {"ss://", {"ss://"}},
        {a + "\n", {a}},
        // Unicode white space goes too, other characters stay.
        {a + "\xC2\xA0\n" + a + " \xE3\x80\x80\t\xE2\x80\x8A\r\n" + a + "\xC2\x85", {a, a, a}},
        {a + "\xC3\xA9\n" + a + "\xE2\x80\x8B\n" + a + "\x85", {a + "\xC3\xA9", a + "\xE2\x80\x8B", a + "\x85"}},
    };
    for (const auto& c : cases) EXPECT_EQ(FilterServerLines(c.text), c.lines) << c.text;
}

}  // namespace
}  // namespace hollowgate::shadowsocks
