// The control for the planted-configuration test: libcrypto as the programs
// link it, used the way OpenSSL does by default (its configuration file read
// on first use).  With OPENSSL_CONF naming a file that loads a module, the
// module must load here; otherwise the test could not see the fault.  Given
// a file, it loads that one, so that a file planted where no libcrypto of
// ours looks is shown to load its module when read.
#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdio>

int main(int argc, char** argv) {
    if (argc > 1) {
        OPENSSL_INIT_SETTINGS* settings = OPENSSL_INIT_new();
        OPENSSL_INIT_set_config_filename(settings, argv[1]);
        OPENSSL_init_crypto(OPENSSL_INIT_LOAD_CONFIG, settings);
        OPENSSL_INIT_free(settings);
    }
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-128-GCM", nullptr);
    std::printf("%s\n", OpenSSL_version(OPENSSL_DIR));
    std::printf("%s\n", OpenSSL_version(OPENSSL_MODULES_DIR));
    EVP_CIPHER_free(cipher);
    return 0;
}
