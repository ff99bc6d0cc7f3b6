#include "text/unicode_space.hpp"

#include <array>

namespace hollowgate::text {

namespace {

// Unicode white space beyond ASCII, in UTF-8: lists pasted from web pages or
// chat programs carry no-break and wide spaces at their line ends.
constexpr std::array<std::string_view, 19> kWideSpaces{
    "\xC2\x85",      // U+0085 next line
    "\xC2\xA0",      // U+00A0 no-break space
    "\xE1\x9A\x80",  // U+1680 ogham space mark
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85",
    "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A",  // U+2000..U+200A
    "\xE2\x80\xA8",                                                                  // U+2028 line separator
    "\xE2\x80\xA9",                                                                  // U+2029 paragraph separator
    "\xE2\x80\xAF",                                                                  // U+202F narrow no-break space
    "\xE2\x81\x9F",                                                                  // U+205F medium mathematical space
    "\xE3\x80\x80",                                                                  // U+3000 ideographic space
};

bool IsAsciiSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Bytes of the white space character that begins the text, 0 when none does.
std::size_t LeadingSpace(std::string_view s) {
    if (s.empty()) return 0;
    if (IsAsciiSpace(s.front())) return 1;
    for (auto w : kWideSpaces) {
        if (s.starts_with(w)) return w.size();
    }
    return 0;
}

// Bytes of the white space character that ends the text, 0 when none does.
std::size_t TrailingSpace(std::string_view s) {
    if (s.empty()) return 0;
    if (IsAsciiSpace(s.back())) return 1;
    for (auto w : kWideSpaces) {
        if (s.ends_with(w)) return w.size();
    }
    return 0;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
    while (auto n = LeadingSpace(s)) s.remove_prefix(n);
    while (auto n = TrailingSpace(s)) s.remove_suffix(n);
    return s;
}

}  // namespace hollowgate::text
