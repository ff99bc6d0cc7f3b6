/*
 * Checks text against the UTF-8 grammar and shapes it for display. ValidUtf8 walks the text from
 * the front, and at each step SequenceLength decides whether a whole sequence is copied or one
 * byte gives way to U+FFFD. OneLine works on ValidUtf8's result, folds control characters into
 * blanks and leaves both ends to TrimUnicodeSpace. On Windows, Utf8FromWide has the system do the
 * conversion.
 */
#include "text/utf8.hpp"

#include "text/escape.hpp"
#include "text/unicode_space.hpp"

#if defined(_WIN32)
#include <windows.h>
#endif

namespace hollowgate::text {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Length of the well-formed UTF-8 sequence at the start of `s`, 0 if none.
std::size_t SequenceLength(std::string_view s) {
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
    // `s` must not be empty, which ValidUtf8's loop condition ensures.
    const unsigned char lead = byte(0);
    if (lead < 0x80) return 1;
    std::size_t n = 0;
    unsigned char low = 0x80, high = 0xBF;  // the second byte's range (RFC 3629)
    if (lead >= 0xC2 && lead <= 0xDF) {
        n = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) low = 0xA0;   // overlong
        if (lead == 0xED) high = 0x9F;  // surrogates
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) low = 0x90;   // overlong
        if (lead == 0xF4) high = 0x8F;  // past U+10FFFF
    } else {
        return 0;
    }
    // The size test comes first, so a cut sequence is never read past its end. E0 80 80 fails on
    // its second byte: 80 is below the A0 set for E0.
    if (s.size() < n || byte(1) < low || byte(1) > high) return 0;
    for (std::size_t i = 2; i < n; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
    }
    return n;
}

}  // namespace

std::string ValidUtf8(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (std::size_t n = SequenceLength(text)) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        } else {
            out.append(kReplacement);
            // Dropping a single byte lets a good character right behind a cut sequence survive: E2
            // 82 41 becomes U+FFFD, U+FFFD, "A".
            text.remove_prefix(1);
        }
    }
    return out;
}

std::string OneLine(std::string_view text) {
    const std::string valid = ValidUtf8(text);
    std::string out;
    out.reserve(valid.size());
    bool joining = false;  // inside a run of controls and the blanks around it
    for (char c : valid) {
        if (IsControl(static_cast<unsigned char>(c))) {
            while (!out.empty() && out.back() == ' ') out.pop_back();
            joining = true;
        } else if (!(joining && c == ' ')) {
            // The blank waits for the next character that stays, so "a \t\n b" becomes "a b" and
            // controls at the start or end add none.
            if (joining && !out.empty()) out += ' ';
            joining = false;
            out += c;
        }
    }
    return std::string(TrimUnicodeSpace(out));
}

#if defined(_WIN32)
std::string Utf8FromWide(std::wstring_view text) {
    if (text.empty()) return {};
    // Flags 0: an unpaired surrogate becomes U+FFFD, not an error.
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    // The first call only measured. A failure there reports 0 and gives an empty string.
    std::string out(static_cast<std::size_t>(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), size, nullptr, nullptr);
    return out;
}
#endif

}  // namespace hollowgate::text
