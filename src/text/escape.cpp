/*
 * Rewrites control characters in one pass over the bytes, looking one byte ahead for the two-byte
 * UTF-8 form of C1 controls.
 */
#include "text/escape.hpp"

namespace hollowgate::text {

namespace {

constexpr char kHex[] = "0123456789abcdef";

}  // namespace

void AppendControlEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '\t': out += "\\t"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        default:
            // Always two digits, high nibble first: 0x1B gives \x1b.
            out += "\\x";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
    }
}

std::string EscapeControl(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        if (IsControl(c)) {
            AppendControlEscape(out, c);
        } else if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
            auto next = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += kHex[next >> 4];
            out += kHex[next & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

}  // namespace hollowgate::text
