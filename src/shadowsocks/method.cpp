/*
 * Holds the fixed table of methods the tunnel can speak and finds a row by its name.
 * TunnelDialer::Make searches it with the lowered method name and keeps a pointer to the row; the
 * row's construction then picks the kind of tunnel, and its lengths size the master key and the
 * salt. The table is constant and lives as long as the program, so pointers and spans into it stay
 * valid and tasks can share them without a lock.
 */
#include "shadowsocks/method.hpp"

#include <sodium.h>

#include <array>

namespace hollowgate::shadowsocks {

namespace {
// Stream rows must fit StreamCipher's fixed buffers: at most 32 key bytes and 16 IV bytes, or 8 IV
// bytes when sodium is set. A row with sodium needs no evpName, since StreamCipher::Make takes
// that branch before it fetches a cipher.
constexpr std::array kMethods{
    Method{.name = "aes-128-gcm", .construction = Construction::Aead, .keyLength = 16, .saltLength = 16, .evpName = "AES-128-GCM"},
    Method{.name = "aes-256-gcm",
           .construction = Construction::Aead,
           .keyLength = 32,
           .saltLength = 32,
           .evpName = "AES-256-GCM",
           .sodiumAead = SodiumAead::Aes256Gcm},
    Method{.name = "chacha20-ietf-poly1305",
           .construction = Construction::Aead,
           .keyLength = 32,
           .saltLength = 32,
           .evpName = "ChaCha20-Poly1305",
           .sodiumAead = SodiumAead::ChaCha20Poly1305},
    Method{.name = "dummy", .construction = Construction::None, .keyLength = 0, .saltLength = 0},
    Method{.name = "aes-128-cfb", .construction = Construction::Stream, .keyLength = 16, .saltLength = 16, .evpName = "AES-128-CFB"},
    Method{.name = "aes-192-cfb", .construction = Construction::Stream, .keyLength = 24, .saltLength = 16, .evpName = "AES-192-CFB"},
    Method{.name = "aes-256-cfb", .construction = Construction::Stream, .keyLength = 32, .saltLength = 16, .evpName = "AES-256-CFB"},
    Method{.name = "aes-128-ctr", .construction = Construction::Stream, .keyLength = 16, .saltLength = 16, .evpName = "AES-128-CTR"},
    Method{.name = "aes-192-ctr", .construction = Construction::Stream, .keyLength = 24, .saltLength = 16, .evpName = "AES-192-CTR"},
    Method{.name = "aes-256-ctr", .construction = Construction::Stream, .keyLength = 32, .saltLength = 16, .evpName = "AES-256-CTR"},
    Method{.name = "bf-cfb", .construction = Construction::Stream, .keyLength = 16, .saltLength = 8, .evpName = "BF-CFB", .legacy = true},
    Method{.name = "cast5-cfb",
           .construction = Construction::Stream,
           .keyLength = 16,
           .saltLength = 8,
           .evpName = "CAST5-CFB",
           .legacy = true},
    Method{.name = "des-cfb", .construction = Construction::Stream, .keyLength = 8, .saltLength = 8, .evpName = "DES-CFB", .legacy = true},
    Method{.name = "chacha20",
           .construction = Construction::Stream,
           .keyLength = 32,
           .saltLength = 8,
           .sodium = crypto_stream_chacha20_xor_ic},
    Method{.name = "chacha20-ietf",
           .construction = Construction::Stream,
           .keyLength = 32,
           .saltLength = 12,
           .evpName = "ChaCha20",
           .keySetup = KeySetup::CounterThenNonce},
    Method{.name = "rc4-md5",
           .construction = Construction::Stream,
           .keyLength = 16,
           .saltLength = 16,
           .evpName = "RC4",
           .legacy = true,
           .keySetup = KeySetup::Md5OfKeyAndIv},
    Method{.name = "rc4-md5-6",
           .construction = Construction::Stream,
           .keyLength = 16,
           .saltLength = 6,
           .evpName = "RC4",
           .legacy = true,
           .keySetup = KeySetup::Md5OfKeyAndIv},
    Method{
        .name = "salsa20", .construction = Construction::Stream, .keyLength = 32, .saltLength = 8, .sodium = crypto_stream_salsa20_xor_ic},
};
}  // namespace

// The comparison is exact: "AES-128-GCM" finds nothing, "aes-128-gcm" its row. An empty name
// matches no row and gives null, so callers must test the result.
const Method* FindMethod(std::string_view lowerName) {
    for (const auto& m : kMethods) {
        // The loop variable has to stay a reference: the pointer returned is to the table's own
        // row, and one to a copy would dangle.
        if (m.name == lowerName) return &m;
    }
    return nullptr;
}

std::span<const Method> AllMethods() { return kMethods; }

}  // namespace hollowgate::shadowsocks
