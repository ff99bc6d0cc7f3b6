// Texts handed over by the system or the user's files made fit to show:
// valid UTF-8, and where asked, one line.
#pragma once

#include <string>
#include <string_view>

namespace hollowgate::text {

// The text with every byte that does not belong to a well-formed UTF-8
// sequence (stray continuation bytes, cut or overlong sequences, surrogates,
// code points past U+10FFFF) replaced by U+FFFD.
std::string ValidUtf8(std::string_view text);

// ValidUtf8, with every run of control characters (line breaks and tabs
// among them) and the white space around it made one blank, and no white
// space at either end.
std::string OneLine(std::string_view text);

#if defined(_WIN32)
// Windows' UTF-16 as UTF-8; an unpaired surrogate becomes U+FFFD.
std::string Utf8FromWide(std::wstring_view text);
#endif

}  // namespace hollowgate::text
