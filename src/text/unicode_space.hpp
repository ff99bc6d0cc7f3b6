// White space as Unicode defines it, for trimming texts users paste.
#pragma once

#include <string_view>

namespace hollowgate::text {

// The text without white space at either end: ASCII blanks, tabs, line
// breaks, and the Unicode space characters in UTF-8.
std::string_view TrimUnicodeSpace(std::string_view text);

}  // namespace hollowgate::text
