#include "shadowsocks/crypto_config.hpp"

#include <openssl/crypto.h>
#include <sodium.h>

namespace hollowgate::shadowsocks {

bool IgnoreOpensslConfig() {
    // The no-autoload-config build option is not enough: OpenSSL 3.0's
    // object look-ups load the file whatever it says.  This marks loading
    // as done for good, so no later call reads it.
    return OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr) == 1;
}

bool SodiumReady() {
    static const bool ready = sodium_init() >= 0;
    return ready;
}

}  // namespace hollowgate::shadowsocks
