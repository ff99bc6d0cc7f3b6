#include "shadowsocks/method.hpp"

#include <sodium.h>

#include <array>

namespace hollowgate::shadowsocks {

namespace {
constexpr std::array kMethods{
    Method{"aes-128-gcm", Construction::Aead, 16, 16, "AES-128-GCM"},
    Method{"aes-256-gcm", Construction::Aead, 32, 32, "AES-256-GCM"},
    Method{"chacha20-ietf-poly1305", Construction::Aead, 32, 32, "ChaCha20-Poly1305"},
    Method{"dummy", Construction::None, 0, 0},
    Method{"aes-128-cfb", Construction::Stream, 16, 16, "AES-128-CFB"},
    Method{"aes-192-cfb", Construction::Stream, 24, 16, "AES-192-CFB"},
    Method{"aes-256-cfb", Construction::Stream, 32, 16, "AES-256-CFB"},
    Method{"aes-128-ctr", Construction::Stream, 16, 16, "AES-128-CTR"},
    Method{"aes-192-ctr", Construction::Stream, 24, 16, "AES-192-CTR"},
    Method{"aes-256-ctr", Construction::Stream, 32, 16, "AES-256-CTR"},
    Method{"bf-cfb", Construction::Stream, 16, 8, "BF-CFB", true},
    Method{"cast5-cfb", Construction::Stream, 16, 8, "CAST5-CFB", true},
    Method{"des-cfb", Construction::Stream, 8, 8, "DES-CFB", true},
    Method{"chacha20", Construction::Stream, 32, 8, nullptr, false, KeySetup::AsIs, crypto_stream_chacha20_xor_ic},
    Method{"chacha20-ietf", Construction::Stream, 32, 12, "ChaCha20", false, KeySetup::CounterThenNonce},
    Method{"rc4-md5", Construction::Stream, 16, 16, "RC4", true, KeySetup::Md5OfKeyAndIv},
    Method{"rc4-md5-6", Construction::Stream, 16, 6, "RC4", true, KeySetup::Md5OfKeyAndIv},
    Method{"salsa20", Construction::Stream, 32, 8, nullptr, false, KeySetup::AsIs, crypto_stream_salsa20_xor_ic},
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
