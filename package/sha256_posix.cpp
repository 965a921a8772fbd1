// SHA-256 through OpenSSL's libcrypto.
#include <openssl/evp.h>

#include "package/sha256_system.h"

namespace klv::package {

namespace {

// Owns one EVP_MD_CTX and frees it once; copying is deleted for that reason. Finish also fails
// when the output length is not 32.
class EvpHash final : public SystemHash {
  public:
    explicit EvpHash(EVP_MD_CTX* context) : context(context) {}
    ~EvpHash() override { EVP_MD_CTX_free(context); }
    EvpHash(const EvpHash&) = delete;
    EvpHash& operator=(const EvpHash&) = delete;

    bool Feed(const uint8_t* bytes, size_t length) override {
        return EVP_DigestUpdate(context, bytes, length) == 1;
    }

    bool Finish(Sha256Digest& digest) override {
        unsigned int length = 0;
        return EVP_DigestFinal_ex(context, digest.data(), &length) == 1 && length == digest.size();
    }

  private:
    EVP_MD_CTX* const context;
};

}  // namespace

// When SHA-256 initialisation fails, `hash` already owns the context and frees it as this returns
// nullptr.
std::unique_ptr<SystemHash> SystemHash::Start() {
    EVP_MD_CTX* const context = EVP_MD_CTX_new();
    if (context == nullptr) {
        return nullptr;
    }
    auto hash = std::make_unique<EvpHash>(context);
    if (EVP_DigestInit_ex(context, EVP_sha256(), nullptr) != 1) {
        return nullptr;
    }
    return hash;
}

}  // namespace klv::package
