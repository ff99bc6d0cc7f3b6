// The control for the planted-configuration test: libcrypto as the programs
// link it, used the way OpenSSL does by default (its configuration file read
// on first use).  With OPENSSL_CONF naming a file that loads a module, the
// module must load here; otherwise the test could not see the fault.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

int main() {
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    std::printf("%s\n", OpenSSL_version(OPENSSL_DIR));
    std::printf("%s\n", OpenSSL_version(OPENSSL_MODULES_DIR));
    EVP_CIPHER_free(cipher);
    return 0;
}
