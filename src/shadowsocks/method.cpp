#include "shadowsocks/method.hpp"

#include <array>

namespace hollowgate::shadowsocks {

namespace {
constexpr std::array kMethods{
    Method{"aes-128-gcm", Construction::Aead, CipherId::Aes128Gcm, 16, 16},
    Method{"aes-256-gcm", Construction::Aead, CipherId::Aes256Gcm, 32, 32},
    Method{"chacha20-ietf-poly1305", Construction::Aead, CipherId::Chacha20Poly1305, 32, 32},
    Method{"dummy", Construction::None, CipherId::None, 0, 0},
    Method{"aes-128-cfb", Construction::Stream, CipherId::Aes128Cfb, 16, 16},
    Method{"aes-192-cfb", Construction::Stream, CipherId::Aes192Cfb, 24, 16},
    Method{"aes-256-cfb", Construction::Stream, CipherId::Aes256Cfb, 32, 16},
    Method{"aes-128-ctr", Construction::Stream, CipherId::Aes128Ctr, 16, 16},
    Method{"aes-192-ctr", Construction::Stream, CipherId::Aes192Ctr, 24, 16},
    Method{"aes-256-ctr", Construction::Stream, CipherId::Aes256Ctr, 32, 16},
    Method{"bf-cfb", Construction::Stream, CipherId::BfCfb, 16, 8},
    Method{"cast5-cfb", Construction::Stream, CipherId::Cast5Cfb, 16, 8},
    Method{"des-cfb", Construction::Stream, CipherId::DesCfb, 8, 8},
    Method{"chacha20", Construction::Stream, CipherId::Chacha20, 32, 8},
    Method{"chacha20-ietf", Construction::Stream, CipherId::Chacha20Ietf, 32, 12},
    Method{"rc4-md5", Construction::Stream, CipherId::Rc4Md5, 16, 16},
    Method{"rc4-md5-6", Construction::Stream, CipherId::Rc4Md5, 16, 6},
    Method{"salsa20", Construction::Stream, CipherId::Salsa20, 32, 8},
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
