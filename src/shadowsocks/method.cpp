#include "shadowsocks/method.hpp"

#include <array>

namespace hollowgate::shadowsocks {

namespace {
constexpr std::array kMethods{
    Method{"aes-128-gcm", Construction::Aead, CipherId::Aes128Gcm, 16, 16},
    Method{"aes-256-gcm", Construction::Aead, CipherId::Aes256Gcm, 32, 32},
    Method{"chacha20-ietf-poly1305", Construction::Aead, CipherId::Chacha20Poly1305, 32, 32},
    Method{"dummy", Construction::None, CipherId::None, 0, 0},
};
}  // namespace

const Method* FindMethod(std::string_view lowerName) {
    for (const auto& m : kMethods) {
        if (m.name == lowerName) return &m;
    }
    return nullptr;
}

std::span<const Method> AllMethods() { return kMethods; }

}  // namespace hollowgate::shadowsocks
