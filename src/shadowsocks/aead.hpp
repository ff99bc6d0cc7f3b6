// The AEAD chunk codec: sealing and opening chunks in fixed buffers, apart
// from any I/O so it can be fed from tests and fuzzers in any pieces.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "net/error.hpp"
#include "net/gulp_buffer.hpp"
#include "shadowsocks/evp.hpp"
#include "shadowsocks/method.hpp"

// libsodium's precomputed AES-256-GCM key (sodium.h).
struct crypto_aead_aes256gcm_state_;

namespace hollowgate::shadowsocks {

inline constexpr std::size_t kMaxPayload = 0x3FFF;
inline constexpr std::size_t kTagSize = 16;
inline constexpr std::size_t kLengthBlock = 2 + kTagSize;
inline constexpr std::size_t kMaxChunk = kLengthBlock + kMaxPayload + kTagSize;  // 16417
// What sealing adds to a payload: the sealed length and the payload's tag.
inline constexpr std::size_t kChunkOverhead = kLengthBlock + kTagSize;
inline constexpr std::size_t kMaxSalt = 32;
// Whole chunks that one gulp buffer holds.
inline constexpr std::size_t kChunksPerGulp = net::kGulpSize / kMaxChunk;
static_assert(kChunksPerGulp >= 16);

// One direction's cipher: the subkey in a context that lives as long as the
// direction, and the little-endian nonce counter.
class AeadCipher {
public:
    AeadCipher();
    ~AeadCipher();
    AeadCipher(AeadCipher&&) noexcept;
    AeadCipher& operator=(AeadCipher&&) noexcept;

    // Derives the subkey from the master key and this direction's salt.
    static net::Result<AeadCipher> Make(const Method& method, std::span<const std::byte> masterKey, std::span<const std::byte> salt);

    // Encrypts `in` into the start of `out` (may be the same memory) and
    // puts the tag right after it: `out` is in.size() + kTagSize bytes.
    // Uses and advances one nonce; false when the library failed or `out`
    // has another size, and nothing it wrote may be sent.
    [[nodiscard]] bool Seal(std::span<const std::byte> in, std::span<std::byte> out);
    // Decrypts the bytes before the tag that ends `sealed`, in place; false
    // when the tag does not match.  The nonce advances either way.
    bool Open(std::span<std::byte> sealed);
    // Frees what only passing bytes need (libsodium's AES key schedule), so
    // that an idle direction does not hold it; the next call builds it again.
    void ReleaseWhileIdle();

private:
    struct AesStateFree {
        void operator()(crypto_aead_aes256gcm_state_* s) const;
    };
    void NextNonce();
    const crypto_aead_aes256gcm_state_* AesState();
    CipherCtx ctx_;
    std::array<unsigned char, 12> nonce_{};
    // Who seals and opens short inputs: libsodium, or EVP when None.
    SodiumAead short_ = SodiumAead::None;
    // The subkey again, for libsodium's calls.
    std::array<unsigned char, 32> sodiumKey_{};
    std::unique_ptr<crypto_aead_aes256gcm_state_, AesStateFree> aesState_;
};

// Writing side: the salt goes first, then every chunk is sealed into one
// buffer, allocated once.
class AeadWriter {
public:
    // `salt` is drawn by the caller (random in use, fixed in tests).
    static net::Result<AeadWriter> Make(const Method& method, std::span<const std::byte> masterKey, std::span<const std::byte> salt);

    std::span<const std::byte> Salt() const { return {salt_.data(), saltLength_}; }
    // Seals 1 to kMaxPayload bytes; the span stays valid until the next call.
    net::Result<std::span<const std::byte>> SealChunk(std::span<const std::byte> payload) {
        auto n = SealChunkTo(payload, {Buffer(), kMaxChunk});
        if (!n) return net::Fail(n.error());
        return std::span<const std::byte>(Buffer(), *n);
    }
    // The same into the caller's memory, which has room for the payload and
    // kChunkOverhead bytes.
    net::Result<std::size_t> SealChunkTo(std::span<const std::byte> payload, std::span<std::byte> out);
    // Payload room of the i-th of kChunksPerGulp chunks, laid out so that
    // chunks sealed in them follow each other with no gap when all but the
    // last are full (as a scatter read leaves them).
    std::span<std::byte> Slot(std::size_t i) { return {Buffer() + i * kMaxChunk + kLengthBlock, kMaxPayload}; }
    // Seals the first n bytes of the slots, at most kMaxPayload per chunk;
    // the chunks, one after the other, stay valid until the next call.
    net::Result<std::span<const std::byte>> SealSlots(std::size_t n);

    // Gives back what only passing bytes need (the buffer, to the pool, and
    // the cipher's key schedule); the next call takes them up again.
    void ReleaseWhileIdle() {
        buffer_.Release();
        cipher_.ReleaseWhileIdle();
    }

private:
    std::byte* Buffer() { return buffer_.TakeIfNeeded(); }
    AeadCipher cipher_;
    std::array<std::byte, kMaxSalt> salt_{};
    std::size_t saltLength_ = 0;
    // Taken at a write and given back after it: an idle tunnel holds none.
    net::GulpBuffer buffer_;
};

// Reading side: raw bytes are received into its buffer, and chunks are opened
// in place once whole.
class AeadReader {
public:
    AeadReader(const Method& method, std::span<const std::byte> masterKey);
    ~AeadReader();
    AeadReader(AeadReader&&) = default;

    enum class Status { Ready, NeedMore, Failed };

    // Opens the next chunk if it is there; the payload is then in Payload().
    Status Advance();
    // What is left of the last opened chunk.
    std::span<const std::byte> Payload() const { return {buffer_.Data() + payloadBegin_, payloadEnd_ - payloadBegin_}; }
    void Consume(std::size_t n) { payloadBegin_ += n; }

    // Where to receive raw bytes, as much as a gulp buffer takes; never empty
    // while Advance() needs more.  Bytes handed out before are then gone.
    std::span<std::byte> ReceiveSpace();
    void Received(std::size_t n) { end_ += n; }
    // Raw bytes received and not yet opened.
    bool HasUnopened() const { return end_ > begin_; }
    // Gives the buffer back, and lets the cipher rest, when nothing in the
    // buffer is still due.
    void ReleaseIfDrained();
    // Inside a chunk (raw bytes not yet opened, or a length opened and its
    // payload still due): tells a clean end from a cut one.
    bool HasPartial() const { return end_ > begin_ || stage_ == Stage::Payload; }
    const net::Error& LastError() const { return error_; }

private:
    // What the next raw bytes are: the salt, a sealed length, a sealed
    // payload; or nothing more, after a failure.
    enum class Stage { Salt, Length, Payload, Failed };

    const Method& method_;
    std::array<std::byte, kMaxSalt> masterKey_{};
    AeadCipher cipher_;
    Stage stage_ = Stage::Salt;
    net::Error error_;
    net::GulpBuffer buffer_;
    std::size_t begin_ = 0, end_ = 0;                // raw bytes not yet opened
    std::size_t payloadBegin_ = 0, payloadEnd_ = 0;  // opened, not yet handed out
    std::size_t pendingLength_ = 0;                  // payload length once its header is open
    std::size_t Needed() const;
};

}  // namespace hollowgate::shadowsocks
