#include "shadowsocks/server_list.hpp"

#include "text/unicode_space.hpp"

namespace hollowgate::shadowsocks {

namespace {

constexpr std::string_view kPrefix = "ss://";

}  // namespace

std::vector<std::string> FilterServerLines(std::string_view listText) {
    std::vector<std::string> lines;
    std::size_t from = 0;
    for (;;) {
        auto end = listText.find('\n', from);
        auto line = listText.substr(from, end == std::string_view::npos ? std::string_view::npos : end - from);
        // Tested before trimming and with case: an indented or capitalised
        // "ss://" does not make a server line.
        if (line.starts_with(kPrefix)) lines.emplace_back(text::TrimUnicodeSpace(line));
        if (end == std::string_view::npos) break;
        from = end + 1;
    }
    return lines;
}

}  // namespace hollowgate::shadowsocks
