// The table of Shadowsocks methods: every name the tunnel accepts and what
// it takes to speak it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace hollowgate::shadowsocks {

enum class Construction { None, Aead, Stream };

// libsodium's stream functions (crypto_stream_*_xor_ic): out, in, length,
// nonce, block counter, key.
using SodiumXor = int (*)(unsigned char*, const unsigned char*, unsigned long long, const unsigned char*, std::uint64_t,
                          const unsigned char*);

// libsodium's one-call AEAD with the same construction, for an AEAD
// method's short inputs (the length block of every chunk).
enum class SodiumAead { None, ChaCha20Poly1305, Aes256Gcm };

// How a stream method turns the master key and IV into what its cipher takes.
enum class KeySetup {
    AsIs,
    Md5OfKeyAndIv,     // RC4 keyed with MD5(master key || IV), whatever the IV length
    CounterThenNonce,  // OpenSSL's ChaCha20: a 4-byte block counter 0, then the nonce
};

// What it takes to speak a method; adding one is adding a row to the table.
struct Method {
    std::string_view name;  // lower case, as users write it
    Construction construction;
    std::size_t keyLength;          // master key bytes
    std::size_t saltLength;         // AEAD salt, or the stream IV
    const char* evpName = nullptr;  // OpenSSL's cipher, fetched by this name
    bool legacy = false;            // served by OpenSSL 3's legacy provider only
    KeySetup keySetup = KeySetup::AsIs;
    SodiumXor sodium = nullptr;  // libsodium's cipher instead of OpenSSL's
    SodiumAead sodiumAead = SodiumAead::None;
};

// Looks a name up as written; callers lower it first.
const Method* FindMethod(std::string_view lowerName);

std::span<const Method> AllMethods();

}  // namespace hollowgate::shadowsocks
