// Which lines of the server-list text name Shadowsocks servers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace hollowgate::shadowsocks {

// The lines that begin with "ss://" exactly as written (no blanks ahead, lower
// case), in order and with duplicates, each without white space at its ends.
// Nothing else is checked here: a line is parsed only when a request picks it.
std::vector<std::string> FilterServerLines(std::string_view listText);

}  // namespace hollowgate::shadowsocks
