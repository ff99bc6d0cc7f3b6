// The known-answer vectors (tests/data/shadowsocks-vectors.json), computed
// by an implementation independent of ours.
#pragma once

#include <nlohmann/json.hpp>

#include <fstream>
#include <string>
#include <vector>

namespace hollowgate::test {

inline const nlohmann::json& Vectors() {
    static const nlohmann::json v = [] {
        std::ifstream in(HOLLOWGATE_TEST_DATA "/shadowsocks-vectors.json");
        return nlohmann::json::parse(in);
    }();
    return v;
}

inline std::string Text(const std::vector<std::byte>& b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

}  // namespace hollowgate::test
