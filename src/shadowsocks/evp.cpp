#include "shadowsocks/evp.hpp"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/provider.h>

#include <atomic>
#include <string_view>

namespace hollowgate::shadowsocks {

void EvpFree::operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
void EvpFree::operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
void EvpFree::operator()(EVP_KDF* p) const { EVP_KDF_free(p); }
void EvpFree::operator()(EVP_KDF_CTX* p) const { EVP_KDF_CTX_free(p); }

namespace {

// The modules directory built into libcrypto, for the failure text.
std::string ModulesDir() {
    std::string_view v = OpenSSL_version(OPENSSL_MODULES_DIR);
    auto open = v.find('"');
    auto close = v.rfind('"');
    if (open == std::string_view::npos || close <= open) return std::string(v);
    return std::string(v.substr(open + 1, close - open - 1));
}

// OpenSSL 3 keeps Blowfish, CAST5, DES and RC4 in its legacy provider, which
// nothing loads unless asked (a module of the system's OpenSSL here; built
// into libcrypto on Windows, so nothing is looked for in a folder there).
// Loading a provider by hand stops the default one from loading by itself,
// so that one is loaded as well.  The providers are loaded once; each
// method's cipher is fetched on its first use and kept for the life of the
// process.  Only ciphers found are kept: a failure (a property query that
// no provider answers, say) is tried again on the next use.
class EvpCiphers {
public:
    static EvpCiphers& Get() {
        // Never destroyed: the providers and fetched ciphers stay reachable to the end.
        static EvpCiphers& ciphers = *new EvpCiphers;
        return ciphers;
    }

    net::Result<const EVP_CIPHER*> Find(const Method& method) {
        const auto methods = AllMethods();
        if (method.evpName == nullptr || &method < methods.data() || &method >= methods.data() + methods.size()) {
            return net::Fail("no OpenSSL cipher for method " + std::string(method.name));
        }
        auto& slot = ciphers_[static_cast<std::size_t>(&method - methods.data())];
        if (EVP_CIPHER* cached = slot.load(std::memory_order_acquire)) return cached;
        if (method.legacy && legacy_ == nullptr) {
            return net::Fail("method " + std::string(method.name) +
                             " needs OpenSSL's legacy provider, which can't be loaded: " + legacyError_);
        }
        EVP_CIPHER* fetched = EVP_CIPHER_fetch(nullptr, method.evpName, nullptr);
        if (fetched == nullptr)
            return net::Fail("method " + std::string(method.name) + ": OpenSSL has no " + method.evpName + ": " + TakeOpensslError());
        // Another thread may have fetched it meanwhile: keep one.
        EVP_CIPHER* expected = nullptr;
        if (!slot.compare_exchange_strong(expected, fetched, std::memory_order_acq_rel)) {
            EVP_CIPHER_free(fetched);
            return expected;
        }
        return fetched;
    }

private:
    EvpCiphers() : ciphers_(std::make_unique<std::atomic<EVP_CIPHER*>[]>(AllMethods().size())) {
        default_ = OSSL_PROVIDER_load(nullptr, "default");
        legacy_ = OSSL_PROVIDER_load(nullptr, "legacy");
        if (legacy_ == nullptr) {
            legacyError_ = TakeOpensslError();
            // The loader's text names the path it tried; OpenSSL's own reasons don't.
            if (legacyError_.find("legacy") == std::string::npos)
                legacyError_ += " (the legacy module is looked for in " + ModulesDir() + ")";
        }
        ERR_clear_error();
    }

    OSSL_PROVIDER* default_ = nullptr;
    OSSL_PROVIDER* legacy_ = nullptr;
    std::string legacyError_;
    // By the method's place in the table; null until fetched.
    std::unique_ptr<std::atomic<EVP_CIPHER*>[]> ciphers_;
};

}  // namespace

net::Result<const EVP_CIPHER*> FetchCipher(const Method& method) { return EvpCiphers::Get().Find(method); }

std::string TakeOpensslError() {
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

}  // namespace hollowgate::shadowsocks
