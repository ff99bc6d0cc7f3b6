/*
 * Encrypts or decrypts one direction of a stream-method tunnel as a running sequence of bytes.
 * Make checks the lengths and sets up either a libsodium function with its key and nonce or an
 * OpenSSL context; Apply then follows whichever was set. Each call continues where the last one
 * ended, so bytes must pass through in wire order, each once, and both directions need their own
 * object. OpenSSL keeps that position in its context, while the libsodium path counts it here.
 */
#include "shadowsocks/stream_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "shadowsocks/crypto_config.hpp"
#include "shadowsocks/evp.hpp"

namespace hollowgate::shadowsocks {

StreamCipher::~StreamCipher() { Wipe(); }

// Moving an array copies it, so the source still holds the key and key stream until it is wiped
// below.
StreamCipher::StreamCipher(StreamCipher&& other) noexcept
    : ctx_(std::move(other.ctx_)),
      sodiumXor_(std::exchange(other.sodiumXor_, nullptr)),
      key_(other.key_),
      nonce_(other.nonce_),
      position_(other.position_),
      block_(other.block_) {
    other.Wipe();
}

StreamCipher& StreamCipher::operator=(StreamCipher&& other) noexcept {
    // Without this test a self-move would wipe the key the object goes on using.
    if (this != &other) {
        ctx_ = std::move(other.ctx_);
        sodiumXor_ = std::exchange(other.sodiumXor_, nullptr);
        key_ = other.key_;
        nonce_ = other.nonce_;
        position_ = other.position_;
        block_ = other.block_;
        other.Wipe();
    }
    return *this;
}

// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to die. The
// nonce is left alone: it is the IV, which is sent in clear.
void StreamCipher::Wipe() {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(block_.data(), block_.size());
}

net::Result<StreamCipher> StreamCipher::Make(const Method& method, std::span<const std::byte> masterKey, std::span<const std::byte> iv,
                                             Direction direction) {
    if (method.construction != Construction::Stream) return net::Fail("not a stream method: " + std::string(method.name));
    // The copies below rely on this check, as they write these lengths into fixed arrays.
    if (iv.size() != method.saltLength || masterKey.size() != method.keyLength) {
        return net::Fail("method " + std::string(method.name) + ": wrong key or IV length");
    }
    StreamCipher c;

    // Direction plays no part here, since XOR with the same key stream both encrypts and decrypts.
    if (SodiumXor x = method.sodium) {
        if (!SodiumReady()) return net::Fail("libsodium can't be initialised");
        c.sodiumXor_ = x;
        std::memcpy(c.key_.data(), masterKey.data(), masterKey.size());
        std::memcpy(c.nonce_.data(), iv.data(), iv.size());
        return c;
    }

    auto cipher = FetchCipher(method);
    if (!cipher) return net::Fail(cipher.error());

    std::array<unsigned char, EVP_MAX_KEY_LENGTH> key{};
    std::array<unsigned char, EVP_MAX_IV_LENGTH> evpIv{};
    std::size_t keyLength = masterKey.size();
    std::memcpy(key.data(), masterKey.data(), keyLength);
    switch (method.keySetup) {
        case KeySetup::Md5OfKeyAndIv: {
            // Each direction's RC4 key is MD5(master key || IV).
            std::array<unsigned char, kMaxStreamKey + kMaxStreamIv> material{};
            std::memcpy(material.data(), masterKey.data(), masterKey.size());
            std::memcpy(material.data() + masterKey.size(), iv.data(), iv.size());
            unsigned int digestLength = 0;
            if (EVP_Digest(material.data(), masterKey.size() + iv.size(), key.data(), &digestLength, EVP_md5(), nullptr) != 1) {
                return net::Fail("method " + std::string(method.name) + ": MD5 failed");
            }
            // The key is now the digest, not the master key: for rc4-md5-6, 16 + 6 bytes are
            // hashed into 16.
            keyLength = digestLength;
            OPENSSL_cleanse(material.data(), material.size());
            break;
        }
        // evpIv starts zeroed, so bytes 0 to 3 are already the counter and a 12-byte nonce fills
        // bytes 4 to 15.
        case KeySetup::CounterThenNonce:
            // Block counter 0 (little-endian, 4 bytes), then the nonce.
            std::memcpy(evpIv.data() + 4, iv.data(), iv.size());
            break;
        case KeySetup::AsIs: std::memcpy(evpIv.data(), iv.data(), iv.size()); break;
    }
    // The init call is given no key length and reads as many bytes as the cipher expects, so a
    // mismatch has to be caught first.
    if (static_cast<std::size_t>(EVP_CIPHER_get_key_length(*cipher)) != keyLength) {
        return net::Fail("method " + std::string(method.name) + ": OpenSSL's cipher takes another key length");
    }

    c.ctx_.reset(EVP_CIPHER_CTX_new());
    const int enc = direction == Direction::Encrypt ? 1 : 0;
    const bool ok = c.ctx_ != nullptr && EVP_CipherInit_ex2(c.ctx_.get(), *cipher, key.data(), evpIv.data(), enc, nullptr) == 1;
    // Done before the result is tested, so the local key is wiped whether or not setup succeeded.
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return net::Fail("method " + std::string(method.name) + ": cipher setup failed: " + TakeOpensslError());
    return c;
}

bool StreamCipher::Apply(std::span<const std::byte> in, std::span<std::byte> outSpan) {
    if (outSpan.size() < in.size()) return false;
    std::byte* out = outSpan.data();
    if (sodiumXor_ != nullptr) {
        ApplySodium(Uc(in.data()), Uc(out), in.size());
        return true;
    }
    // EVP counts in int; the pieces are far below that in use.
    std::size_t done = 0;
    while (done < in.size()) {
        const int n = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
        int len = 0;
        // These ciphers give out one byte for each byte taken in; any other count would put the
        // two ends out of step.
        if (EVP_CipherUpdate(ctx_.get(), Uc(out + done), &len, Uc(in.data() + done), n) != 1 || len != n) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// From position 0, 100 bytes go as 64 with counter 0 and 36 with counter 1, leaving position 100.
// A next call of 50 takes 28 from block_, then 22 with counter 2.
void StreamCipher::ApplySodium(const unsigned char* in, unsigned char* out, std::size_t n) {
    // The rest of the key stream block where the last call ended.
    if (std::size_t offset = position_ % kSodiumBlock; offset != 0 && n > 0) {
        std::size_t take = std::min(n, kSodiumBlock - offset);
        for (std::size_t i = 0; i < take; ++i) out[i] = in[i] ^ block_[offset + i];
        in += take;
        out += take;
        n -= take;
        position_ += take;
    }
    // Whole blocks straight from the library, counter = block index.
    if (std::size_t whole = n - n % kSodiumBlock; whole > 0) {
        sodiumXor_(out, in, whole, nonce_.data(), position_ / kSodiumBlock, key_.data());
        in += whole;
        out += whole;
        n -= whole;
        position_ += whole;
    }
    // A tail: keep the block's whole key stream for the next call.
    if (n > 0) {
        static constexpr std::array<unsigned char, kSodiumBlock> kZeros{};
        // XOR with zeros yields the bare key stream. The position is at a block boundary here, as
        // the first step either reached one or used up n.
        sodiumXor_(block_.data(), kZeros.data(), kSodiumBlock, nonce_.data(), position_ / kSodiumBlock, key_.data());
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ block_[i];
        position_ += n;
    }
}

}  // namespace hollowgate::shadowsocks
