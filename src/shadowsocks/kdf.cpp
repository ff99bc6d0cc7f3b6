/*
 * Turns secrets into key bytes and supplies random ones. BytesToKey stretches a password to a key
 * of the requested length, and DeriveSubkey mixes a master key with a salt into the key for one
 * direction. The two share no state; the only thing kept between calls is the fetched HKDF
 * algorithm.
 */
#include "shadowsocks/kdf.hpp"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/params.h>
#include <openssl/rand.h>

#include <array>
#include <cstdlib>
#include <cstring>

#include "shadowsocks/evp.hpp"

namespace hollowgate::shadowsocks {

// Chains MD5 digests: the first covers the password alone, each later one the previous digest
// followed by the password. A length of 0 gives an empty key without hashing.
net::Result<std::vector<std::byte>> BytesToKey(std::string_view password, std::size_t length) {
    std::vector<std::byte> key(length);
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int digestLen = 0;
    std::size_t have = 0;
    MdCtx ctx(EVP_MD_CTX_new());
    bool ok = ctx != nullptr;
    for (bool first = true; ok && have < length; first = false) {
        ok = EVP_DigestInit_ex(ctx.get(), EVP_md5(), nullptr) == 1 &&
             (first || EVP_DigestUpdate(ctx.get(), digest.data(), digestLen) == 1) &&
             EVP_DigestUpdate(ctx.get(), password.data(), password.size()) == 1 &&
             EVP_DigestFinal_ex(ctx.get(), digest.data(), &digestLen) == 1 && digestLen > 0;
        if (!ok) break;
        // The last digest is cut to fit: a 24-byte key takes 16 bytes from the first round and 8
        // from the second.
        std::size_t take = std::min<std::size_t>(digestLen, length - have);
        std::memcpy(key.data() + have, digest.data(), take);
        have += take;
    }
    // The digest holds key bytes, so it is wiped on success and failure alike.
    OPENSSL_cleanse(digest.data(), digest.size());
    if (!ok) {
        OPENSSL_cleanse(key.data(), key.size());
        return net::Fail("key derivation: MD5 is not available");
    }
    return key;
}

namespace {

// Fetched once, as the ciphers are: a fetch looks the name up in the
// providers' tables, and every tunnel derives a subkey per direction.
// A fetched algorithm is safe to share between threads.
EVP_KDF* Hkdf() {
    static const KdfPtr kdf(EVP_KDF_fetch(nullptr, "HKDF", nullptr));
    return kdf.get();
}

}  // namespace

// The length of `out` sets how many bytes are derived; on false its contents must not be used as a
// key.
bool DeriveSubkey(std::span<const std::byte> masterKey, std::span<const std::byte> salt, std::span<std::byte> out) {
    static constexpr char kInfo[] = "ss-subkey";
    EVP_KDF* kdf = Hkdf();
    if (kdf == nullptr) return false;
    const KdfCtx ctx(EVP_KDF_CTX_new(kdf));
    if (ctx == nullptr) return false;
    char digest[] = "SHA1";
    // Length 0 makes OpenSSL measure the digest name itself, while the info length drops the
    // terminating NUL, leaving 9 bytes.
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, digest, 0),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_KEY, const_cast<std::byte*>(masterKey.data()), masterKey.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SALT, const_cast<std::byte*>(salt.data()), salt.size()),
        OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_INFO, const_cast<char*>(kInfo), sizeof kInfo - 1),
        OSSL_PARAM_construct_end(),
    };
    return EVP_KDF_derive(ctx.get(), Uc(out.data()), out.size(), params) == 1;
}

void RandomFill(std::span<std::byte> out) {
    // Without randomness every salt would repeat; nothing sane can go on.
    if (RAND_bytes(Uc(out.data()), static_cast<int>(out.size())) != 1) std::abort();
}

}  // namespace hollowgate::shadowsocks
