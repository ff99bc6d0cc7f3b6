// The ciphers of the stream methods: one running key stream (or CFB feedback
// register) per direction, set up from the master key and that direction's
// IV and never restarted.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

#include "net/error.hpp"
#include "shadowsocks/evp.hpp"
#include "shadowsocks/method.hpp"

namespace hollowgate::shadowsocks {

inline constexpr std::size_t kMaxStreamIv = 16;
inline constexpr std::size_t kMaxStreamKey = 32;

class StreamCipher {
public:
    // CFB feeds back the cipher text, so the two directions differ there;
    // the pure key-stream ciphers ignore it.
    enum class Direction { Encrypt, Decrypt };

    StreamCipher() = default;
    ~StreamCipher();
    StreamCipher(StreamCipher&& other) noexcept;
    StreamCipher& operator=(StreamCipher&& other) noexcept;
    StreamCipher(const StreamCipher&) = delete;
    StreamCipher& operator=(const StreamCipher&) = delete;

    // Fails when `method` is no stream method, the IV has the wrong length,
    // or the crypto library can't provide the cipher (OpenSSL's legacy
    // provider missing for Blowfish, CAST5, DES and RC4).
    static net::Result<StreamCipher> Make(const Method& method, std::span<const std::byte> masterKey, std::span<const std::byte> iv,
                                          Direction direction);

    // Runs `in` through the cipher into the start of `out`, which may begin
    // at in.data() itself.  Allocates nothing.  False when `out` is shorter
    // than `in`, or the library failed: `out` is then not to be used, nor
    // the cipher again.
    [[nodiscard]] bool Apply(std::span<const std::byte> in, std::span<std::byte> out);

private:
    static constexpr std::size_t kSodiumBlock = 64;

    void ApplySodium(const unsigned char* in, unsigned char* out, std::size_t n);
    void Wipe();

    CipherCtx ctx_;  // OpenSSL's ciphers keep their own position
    // libsodium's 64-bit-nonce ciphers are stateless calls: the running
    // position is kept here, with the key stream of the block it stands in
    // when the last call ended inside one.
    SodiumXor sodiumXor_ = nullptr;
    std::array<unsigned char, kMaxStreamKey> key_{};
    std::array<unsigned char, 8> nonce_{};
    std::uint64_t position_ = 0;
    std::array<unsigned char, kSodiumBlock> block_{};
};

}  // namespace hollowgate::shadowsocks
