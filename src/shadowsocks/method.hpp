// The table of Shadowsocks methods: every name the tunnel accepts and what
// it takes to speak it.
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace hollowgate::shadowsocks {

enum class Construction { None, Aead, Stream };

enum class CipherId {
    None,
    Aes128Gcm, Aes256Gcm, Chacha20Poly1305,
    Aes128Cfb, Aes192Cfb, Aes256Cfb,
    Aes128Ctr, Aes192Ctr, Aes256Ctr,
    BfCfb, Cast5Cfb, DesCfb,
    Chacha20, Chacha20Ietf,
    Rc4Md5,   // RC4 keyed with MD5(master key || IV), whatever the IV length
    Salsa20,
};

struct Method {
    std::string_view name;       // lower case, as users write it
    Construction construction;
    CipherId cipher;
    std::size_t keyLength;       // master key bytes
    std::size_t saltLength;      // AEAD salt, or the stream IV
};

// Looks a name up as written; callers lower it first.
const Method* FindMethod(std::string_view lowerName);

std::span<const Method> AllMethods();

}  // namespace hollowgate::shadowsocks
