// ASCII digits, as ports and numbers in typed text are written.
#pragma once

#include <algorithm>
#include <string_view>

namespace hollowgate::text {

// True when every character of `text` is 0 to 9; true for an empty text,
// so callers that need a digit check for one themselves.
inline bool AllDigits(std::string_view text) {
    return std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace hollowgate::text
