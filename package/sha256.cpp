// A hash over the system's SHA-256: once the system has failed, or the digest has been
// given, the hash gives nothing more.
#include "package/sha256.h"

#include "package/sha256_system.h"

namespace klv::package {

Sha256::Sha256() : hash_(SystemHash::Start()) {}

Sha256::~Sha256() = default;

void Sha256::Update(const uint8_t* bytes, size_t length) {
    if (!hash_ || length == 0) {
        return;
    }
    if (!hash_->Feed(bytes, length)) {
        hash_.reset();
    }
}

std::optional<Sha256Digest> Sha256::Final() {
    if (!hash_) {
        return std::nullopt;
    }
    // A second Final is a failure, not the digest of nothing.
    const std::unique_ptr<SystemHash> hash = std::move(hash_);
    Sha256Digest digest{};
    if (!hash->Finish(digest)) {
        return std::nullopt;
    }
    return digest;
}

std::optional<Sha256Digest> Sha256Of(const uint8_t* bytes, size_t length) {
    Sha256 hash;
    hash.Update(bytes, length);
    return hash.Final();
}

}  // namespace klv::package
