// Outside text made safe for a log line: control characters written as
// escapes, so a name sent by a client can neither start a line of its own
// nor reach a terminal as a command.
#pragma once

#include <string>
#include <string_view>

namespace hollowgate::text {

// C0 controls and DEL as \n, \r, \t or \xHH; C1 controls (U+0080 to U+009F
// in UTF-8) as \u0080 to \u009f.  Everything else, backslashes included,
// stays as it is.
std::string EscapeControl(std::string_view text);

// Appends the escape of one C0 control or DEL byte.
void AppendControlEscape(std::string& out, unsigned char c);

inline bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

}  // namespace hollowgate::text
