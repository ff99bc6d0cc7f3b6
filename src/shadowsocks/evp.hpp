// OpenSSL as the ciphers use it: its objects owned through unique_ptr, each
// method's cipher fetched once for the life of the process, and bytes as
// the unsigned char OpenSSL and libsodium take.
#pragma once

#include <openssl/types.h>

#include <cstddef>
#include <memory>
#include <string>

#include "net/error.hpp"
#include "shadowsocks/method.hpp"

namespace hollowgate::shadowsocks {

// Frees what OpenSSL allocated; null is fine.
struct EvpFree {
    void operator()(EVP_CIPHER_CTX* p) const;
    void operator()(EVP_MD_CTX* p) const;
    void operator()(EVP_KDF* p) const;
    void operator()(EVP_KDF_CTX* p) const;
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, EvpFree>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, EvpFree>;
using KdfPtr = std::unique_ptr<EVP_KDF, EvpFree>;
using KdfCtx = std::unique_ptr<EVP_KDF_CTX, EvpFree>;

// The same memory as OpenSSL's and libsodium's byte type.
inline unsigned char* Uc(std::byte* p) { return reinterpret_cast<unsigned char*>(p); }
inline const unsigned char* Uc(const std::byte* p) { return reinterpret_cast<const unsigned char*>(p); }

// Returns the OpenSSL cipher that `method` names (its evpName), fetched on
// the first call for any method and kept for the life of the process.
// `method` must be a row of the method table (AllMethods()) with an
// evpName.  Fails with a text a user can act on when OpenSSL can't serve it,
// such as the legacy provider missing; never null otherwise.
net::Result<const EVP_CIPHER*> FetchCipher(const Method& method);

// Returns the most telling line of OpenSSL's error queue about the last
// failure (the loader's own text where there is one), and empties the queue.
std::string TakeOpensslError();

}  // namespace hollowgate::shadowsocks
