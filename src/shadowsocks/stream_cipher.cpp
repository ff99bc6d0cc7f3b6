#include "shadowsocks/stream_cipher.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <sodium.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>
#include <utility>

namespace hollowgate::shadowsocks {

namespace {

auto* uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
auto* uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// The modules directory built into libcrypto, for the failure text.
std::string modulesDir() {
    std::string_view v = OpenSSL_version(OPENSSL_MODULES_DIR);
    auto open = v.find('"');
    auto close = v.rfind('"');
    if (open == std::string_view::npos || close <= open) return std::string(v);
    return std::string(v.substr(open + 1, close - open - 1));
}

// The most telling line OpenSSL queued about the last failure (the loader's
// own text when there is one, such as dlopen's), then an empty queue.
std::string takeOpensslError() {
    std::string reason, detail;
    const char* data = nullptr;
    int flags = 0;
    while (unsigned long e = ERR_get_error_all(nullptr, nullptr, nullptr, &data, &flags)) {
        const char* r = ERR_reason_error_string(e);
        std::string thisReason = r != nullptr ? r : "error " + std::to_string(e);
        if (reason.empty()) reason = thisReason;
        if (detail.empty() && data != nullptr && (flags & ERR_TXT_STRING) != 0) {
            // "filename(path): text" from the module loader: the text names the
            // path.  Windows' loader gives "filename(path)" alone: path and reason.
            constexpr std::string_view kFilename = "filename(";
            std::string_view d = data;
            if (d.starts_with(kFilename)) {
                if (auto colon = d.find("): "); colon != std::string_view::npos) {
                    d.remove_prefix(colon + 3);
                } else if (d.ends_with(")")) {
                    detail = std::string(d.substr(kFilename.size(), d.size() - kFilename.size() - 1)) + ": " + thisReason;
                    continue;
                }
            }
            detail = d;
        }
    }
    if (!detail.empty()) return detail;
    return reason.empty() ? "unknown reason" : reason;
}

// OpenSSL 3 keeps Blowfish, CAST5, DES and RC4 in its legacy provider, which
// nothing loads unless asked (a module of the system's OpenSSL here; built
// into libcrypto on Windows, so nothing is looked for in a folder there).  Loading a provider by hand stops the default
// one from loading by itself, so that one is loaded as well.  Done once; the
// providers and fetched ciphers stay for the life of the process.
class EvpCiphers {
public:
    static const EvpCiphers& Get() {
        // Never destroyed: the fetched ciphers stay reachable to the end.
        static const EvpCiphers& ciphers = *new EvpCiphers;
        return ciphers;
    }

    // The method's cipher; null when OpenSSL does not serve it.
    Result<const EVP_CIPHER*> Find(const Method& method) const {
        const auto methods = AllMethods();
        if (method.evpName == nullptr || &method < methods.data() || &method >= methods.data() + methods.size()) return nullptr;
        const auto i = static_cast<std::size_t>(&method - methods.data());
        if (ciphers_[i] != nullptr) return ciphers_[i];
        if (method.legacy && !legacyError_.empty()) {
            return Fail("method " + std::string(method.name) + " needs OpenSSL's legacy provider, which can't be loaded: " + legacyError_);
        }
        return Fail("method " + std::string(method.name) + ": OpenSSL has no " + method.evpName + ": " + fetchErrors_[i]);
    }

private:
    EvpCiphers() {
        OSSL_PROVIDER_load(nullptr, "default");
        if (OSSL_PROVIDER_load(nullptr, "legacy") == nullptr) {
            legacyError_ = takeOpensslError();
            // The loader's text names the path it tried; OpenSSL's own reasons don't.
            if (legacyError_.find("legacy") == std::string::npos)
                legacyError_ += " (the legacy module is looked for in " + modulesDir() + ")";
        }
        ERR_clear_error();
        const auto methods = AllMethods();
        ciphers_.resize(methods.size());
        fetchErrors_.resize(methods.size());
        for (std::size_t i = 0; i < methods.size(); ++i) {
            const Method& m = methods[i];
            if (m.construction != Construction::Stream || m.evpName == nullptr || (m.legacy && !legacyError_.empty())) continue;
            ciphers_[i] = EVP_CIPHER_fetch(nullptr, m.evpName, nullptr);
            if (ciphers_[i] == nullptr) fetchErrors_[i] = takeOpensslError();
        }
    }

    // By the method's place in the table.
    std::vector<EVP_CIPHER*> ciphers_;
    std::vector<std::string> fetchErrors_;
    std::string legacyError_;
};

}  // namespace

StreamCipher::~StreamCipher() {
    EVP_CIPHER_CTX_free(ctx_);
    wipe();
}

StreamCipher::StreamCipher(StreamCipher&& other) noexcept
    : ctx_(std::exchange(other.ctx_, nullptr)),
      sodiumXor_(std::exchange(other.sodiumXor_, nullptr)),
      key_(other.key_),
      nonce_(other.nonce_),
      position_(other.position_),
      block_(other.block_) {
    other.wipe();
}

StreamCipher& StreamCipher::operator=(StreamCipher&& other) noexcept {
    if (this != &other) {
        EVP_CIPHER_CTX_free(ctx_);
        ctx_ = std::exchange(other.ctx_, nullptr);
        sodiumXor_ = std::exchange(other.sodiumXor_, nullptr);
        key_ = other.key_;
        nonce_ = other.nonce_;
        position_ = other.position_;
        block_ = other.block_;
        other.wipe();
    }
    return *this;
}

void StreamCipher::wipe() {
    OPENSSL_cleanse(key_.data(), key_.size());
    OPENSSL_cleanse(block_.data(), block_.size());
}

Result<StreamCipher> StreamCipher::Make(const Method& method, std::span<const std::byte> masterKey, std::span<const std::byte> iv,
                                        Direction direction) {
    if (method.construction != Construction::Stream) return Fail("not a stream method: " + std::string(method.name));
    if (iv.size() != method.saltLength || masterKey.size() != method.keyLength) {
        return Fail("method " + std::string(method.name) + ": wrong key or IV length");
    }
    StreamCipher c;

    if (SodiumXor x = method.sodium) {
        static const bool sodiumReady = sodium_init() >= 0;
        if (!sodiumReady) return Fail("libsodium can't be initialised");
        c.sodiumXor_ = x;
        std::memcpy(c.key_.data(), masterKey.data(), masterKey.size());
        std::memcpy(c.nonce_.data(), iv.data(), iv.size());
        return c;
    }

    auto cipher = EvpCiphers::Get().Find(method);
    if (!cipher) return Fail(cipher.error());
    if (*cipher == nullptr) return Fail("no cipher for method " + std::string(method.name));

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
                return Fail("method " + std::string(method.name) + ": MD5 failed");
            }
            keyLength = digestLength;
            OPENSSL_cleanse(material.data(), material.size());
            break;
        }
        case KeySetup::CounterThenNonce:
            // Block counter 0 (little-endian, 4 bytes), then the nonce.
            std::memcpy(evpIv.data() + 4, iv.data(), iv.size());
            break;
        case KeySetup::AsIs: std::memcpy(evpIv.data(), iv.data(), iv.size()); break;
    }
    if (static_cast<std::size_t>(EVP_CIPHER_get_key_length(*cipher)) != keyLength) {
        return Fail("method " + std::string(method.name) + ": OpenSSL's cipher takes another key length");
    }

    c.ctx_ = EVP_CIPHER_CTX_new();
    const int enc = direction == Direction::Encrypt ? 1 : 0;
    const bool ok = c.ctx_ != nullptr && EVP_CipherInit_ex2(c.ctx_, *cipher, key.data(), evpIv.data(), enc, nullptr) == 1;
    OPENSSL_cleanse(key.data(), key.size());
    if (!ok) return Fail("method " + std::string(method.name) + ": cipher setup failed: " + takeOpensslError());
    return c;
}

bool StreamCipher::Apply(std::span<const std::byte> in, std::span<std::byte> outSpan) {
    if (outSpan.size() < in.size()) return false;
    std::byte* out = outSpan.data();
    if (sodiumXor_ != nullptr) {
        applySodium(uc(in.data()), uc(out), in.size());
        return true;
    }
    // EVP counts in int; the pieces are far below that in use.
    std::size_t done = 0;
    while (done < in.size()) {
        const int n = static_cast<int>(std::min<std::size_t>(in.size() - done, INT_MAX / 2));
        int len = 0;
        if (EVP_CipherUpdate(ctx_, uc(out + done), &len, uc(in.data() + done), n) != 1 || len != n) return false;
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void StreamCipher::applySodium(const unsigned char* in, unsigned char* out, std::size_t n) {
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
        sodiumXor_(block_.data(), kZeros.data(), kSodiumBlock, nonce_.data(), position_ / kSodiumBlock, key_.data());
        for (std::size_t i = 0; i < n; ++i) out[i] = in[i] ^ block_[i];
        position_ += n;
    }
}

}  // namespace hollowgate::shadowsocks
