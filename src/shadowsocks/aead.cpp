#include "shadowsocks/aead.hpp"

#include <openssl/evp.h>
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "shadowsocks/crypto_config.hpp"
#include "shadowsocks/kdf.hpp"

namespace hollowgate::shadowsocks {

namespace {

// Up to this many bytes, a seal or open goes to libsodium where it has the
// method.  Each EVP call pays a fixed set-up (the nonce through the
// provider, the tag through a parameter look-up), as much as sealing ~500
// bytes of chacha20-poly1305; for the 2-byte length block of every chunk
// that is nearly all of it.  libsodium's one-call AEAD costs a third less
// there (AES-256-GCM: a third of EVP's instructions) but is slower per byte
// for chacha20-poly1305, so payloads stay with EVP.
constexpr std::size_t kShortInput = 256;

}  // namespace

void AeadCipher::AesStateFree::operator()(crypto_aead_aes256gcm_state_* s) const {
    sodium_memzero(s, sizeof(*s));
    delete s;
}

AeadCipher::AeadCipher() = default;
AeadCipher::~AeadCipher() { sodium_memzero(sodiumKey_.data(), sodiumKey_.size()); }
AeadCipher::AeadCipher(AeadCipher&&) noexcept = default;
AeadCipher& AeadCipher::operator=(AeadCipher&&) noexcept = default;

net::Result<AeadCipher> AeadCipher::Make(const Method& method, std::span<const std::byte> masterKey, std::span<const std::byte> salt) {
    if (method.construction != Construction::Aead) return net::Fail("not an AEAD method: " + std::string(method.name));
    auto cipher = FetchCipher(method);
    if (!cipher) return net::Fail(cipher.error());
    std::array<std::byte, kMaxSalt> subkey{};
    if (!DeriveSubkey(masterKey, salt, std::span(subkey).first(method.keyLength))) return net::Fail("subkey derivation failed");
    AeadCipher c;
    c.ctx_.reset(EVP_CIPHER_CTX_new());
    // Both directions key the context the same way; whether it seals or opens
    // is chosen per chunk by the Init call.
    bool ok = c.ctx_ != nullptr && EVP_CipherInit_ex(c.ctx_.get(), *cipher, nullptr, Uc(subkey.data()), c.nonce_.data(), 1) == 1;
    // libsodium's AES-GCM needs AES-NI and carry-less multiplication.
    if (ok && SodiumReady() && (method.sodiumAead != SodiumAead::Aes256Gcm || crypto_aead_aes256gcm_is_available() == 1)) {
        c.short_ = method.sodiumAead;
    }
    if (c.short_ != SodiumAead::None) std::memcpy(c.sodiumKey_.data(), subkey.data(), c.sodiumKey_.size());
    OPENSSL_cleanse(subkey.data(), subkey.size());
    if (!ok) return net::Fail("cipher setup failed");
    return c;
}

// Built when bytes pass and dropped by ReleaseWhileIdle(): 512 bytes that
// an idle relay would otherwise hold for each direction.
const crypto_aead_aes256gcm_state_* AeadCipher::AesState() {
    if (!aesState_) {
        aesState_.reset(new crypto_aead_aes256gcm_state);
        crypto_aead_aes256gcm_beforenm(aesState_.get(), sodiumKey_.data());
    }
    return aesState_.get();
}

void AeadCipher::ReleaseWhileIdle() { aesState_.reset(); }

void AeadCipher::NextNonce() {
    for (auto& b : nonce_) {
        if (++b != 0) break;
    }
}

bool AeadCipher::Seal(std::span<const std::byte> in, std::span<std::byte> out) {
    if (short_ != SodiumAead::None && in.size() <= kShortInput && out.size() == in.size() + kTagSize) {
        auto* c = Uc(out.data());
        auto* tag = c + in.size();
        const bool ok = short_ == SodiumAead::ChaCha20Poly1305
                            ? crypto_aead_chacha20poly1305_ietf_encrypt_detached(c, tag, nullptr, Uc(in.data()), in.size(), nullptr, 0,
                                                                                 nullptr, nonce_.data(), sodiumKey_.data()) == 0
                            : crypto_aead_aes256gcm_encrypt_detached_afternm(c, tag, nullptr, Uc(in.data()), in.size(), nullptr, 0, nullptr,
                                                                             nonce_.data(), AesState()) == 0;
        NextNonce();
        return ok;
    }
    int len = 0, last = 0;
    const bool ok = out.size() == in.size() + kTagSize && EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data(), 1) == 1 &&
                    EVP_CipherUpdate(ctx_.get(), Uc(out.data()), &len, Uc(in.data()), static_cast<int>(in.size())) == 1 &&
                    EVP_CipherFinal_ex(ctx_.get(), Uc(out.data()) + len, &last) == 1 &&
                    static_cast<std::size_t>(len) + static_cast<std::size_t>(last) == in.size() &&
                    EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + in.size()) == 1;
    NextNonce();
    return ok;
}

bool AeadCipher::Open(std::span<std::byte> sealed) {
    if (sealed.size() < kTagSize) {
        NextNonce();
        return false;
    }
    auto data = sealed.first(sealed.size() - kTagSize);
    if (short_ != SodiumAead::None && data.size() <= kShortInput) {
        auto* m = Uc(data.data());
        const auto* tag = m + data.size();
        const bool ok = short_ == SodiumAead::ChaCha20Poly1305
                            ? crypto_aead_chacha20poly1305_ietf_decrypt_detached(m, nullptr, m, data.size(), tag, nullptr, 0, nonce_.data(),
                                                                                 sodiumKey_.data()) == 0
                            : crypto_aead_aes256gcm_decrypt_detached_afternm(m, nullptr, m, data.size(), tag, nullptr, 0, nonce_.data(),
                                                                             AesState()) == 0;
        NextNonce();
        return ok;
    }
    int len = 0;
    bool ok = EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, nonce_.data(), 0) == 1 &&
              EVP_CIPHER_CTX_ctrl(ctx_.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize, sealed.data() + data.size()) == 1 &&
              EVP_CipherUpdate(ctx_.get(), Uc(data.data()), &len, Uc(data.data()), static_cast<int>(data.size())) == 1;
    ok = EVP_CipherFinal_ex(ctx_.get(), Uc(data.data()) + len, &len) == 1 && ok;
    NextNonce();
    return ok;
}

net::Result<AeadWriter> AeadWriter::Make(const Method& method, std::span<const std::byte> masterKey, std::span<const std::byte> salt) {
    auto cipher = AeadCipher::Make(method, masterKey, salt);
    if (!cipher) return net::Fail(cipher.error());
    AeadWriter w;
    w.cipher_ = std::move(*cipher);
    w.saltLength_ = salt.size();
    std::copy(salt.begin(), salt.end(), w.salt_.begin());
    return w;
}

net::Result<std::span<const std::byte>> AeadWriter::SealSlots(std::size_t n) {
    if (n > kChunksPerGulp * kMaxPayload) return net::Fail("cipher: no room for the chunk");
    std::byte* out = Buffer();
    std::size_t sealed = 0;
    for (std::size_t i = 0; n > 0; ++i) {
        // Sealing in place puts chunk i where its slot's room begins, which
        // holds while every chunk before it was full.
        if (sealed != i * kMaxChunk) return net::Fail("cipher: slots sealed out of place");
        const std::size_t piece = std::min(n, kMaxPayload);
        auto chunk = SealChunkTo({out + i * kMaxChunk + kLengthBlock, piece}, {out + sealed, piece + kChunkOverhead});
        if (!chunk) return net::Fail(chunk.error());
        sealed += *chunk;
        n -= piece;
    }
    return std::span<const std::byte>(out, sealed);
}

net::Result<std::size_t> AeadWriter::SealChunkTo(std::span<const std::byte> payload, std::span<std::byte> out) {
    const std::size_t size = payload.size() + kChunkOverhead;
    if (payload.empty() || payload.size() > kMaxPayload || out.size() < size) return net::Fail("cipher: no room for the chunk");
    const std::byte length[2] = {static_cast<std::byte>(payload.size() >> 8), static_cast<std::byte>(payload.size() & 0xFF)};
    if (!cipher_.Seal(length, out.first(kLengthBlock)) || !cipher_.Seal(payload, out.subspan(kLengthBlock, payload.size() + kTagSize))) {
        // The nonces are spent and the peer would count on them: this
        // direction can't go on.
        return net::Fail("cipher: sealing failed");
    }
    return size;
}

AeadReader::AeadReader(const Method& method, std::span<const std::byte> masterKey) : method_(method) {
    std::copy(masterKey.begin(), masterKey.end(), masterKey_.begin());
}

AeadReader::~AeadReader() { OPENSSL_cleanse(masterKey_.data(), masterKey_.size()); }

std::size_t AeadReader::Needed() const {
    switch (stage_) {
        case Stage::Salt: return method_.saltLength;
        case Stage::Length: return kLengthBlock;
        case Stage::Payload: return pendingLength_ + kTagSize;
        case Stage::Failed: break;
    }
    return 0;
}

AeadReader::Status AeadReader::Advance() {
    if (stage_ == Stage::Failed) return Status::Failed;
    while (payloadBegin_ == payloadEnd_) {
        if (end_ - begin_ < Needed()) return Status::NeedMore;
        std::byte* raw = buffer_.Data() + begin_;
        if (stage_ == Stage::Salt) {
            auto cipher = AeadCipher::Make(method_, std::span(masterKey_).first(method_.keyLength),
                                           std::span<const std::byte>(raw, method_.saltLength));
            if (!cipher) {
                stage_ = Stage::Failed;
                error_ = cipher.error();
                return Status::Failed;
            }
            cipher_ = std::move(*cipher);
            stage_ = Stage::Length;
            begin_ += method_.saltLength;
        } else if (stage_ == Stage::Length) {
            if (!cipher_.Open({raw, kLengthBlock})) break;
            // The top two bits are reserved; they are ignored, not tested.
            pendingLength_ = ((std::to_integer<std::size_t>(raw[0]) << 8) | std::to_integer<std::size_t>(raw[1])) & kMaxPayload;
            stage_ = Stage::Payload;
            begin_ += kLengthBlock;
        } else {
            if (!cipher_.Open({raw, pendingLength_ + kTagSize})) break;
            payloadBegin_ = begin_;
            payloadEnd_ = begin_ + pendingLength_;
            begin_ += pendingLength_ + kTagSize;
            stage_ = Stage::Length;
        }
    }
    if (payloadBegin_ != payloadEnd_) return Status::Ready;
    stage_ = Stage::Failed;
    error_ = net::Error("cipher: message authentication failed");
    return Status::Failed;
}

std::span<std::byte> AeadReader::ReceiveSpace() {
    std::byte* data = buffer_.TakeIfNeeded();
    // The unopened tail (less than a chunk) goes to the front, so that every
    // receive has nearly the whole buffer.
    if (begin_ > 0) {
        std::size_t have = end_ - begin_;
        std::memmove(data, data + begin_, have);
        begin_ = 0;
        end_ = have;
        payloadBegin_ = payloadEnd_ = 0;
    }
    return {data + end_, net::kGulpSize - end_};
}

void AeadReader::ReleaseIfDrained() {
    if (begin_ != end_ || payloadBegin_ != payloadEnd_) return;
    buffer_.Release();
    cipher_.ReleaseWhileIdle();
    begin_ = end_ = payloadBegin_ = payloadEnd_ = 0;
}

}  // namespace hollowgate::shadowsocks
