// SHA-256 through CNG: a hash object fed in pieces, so that a package can be hashed
// without a copy of it.
#include <windows.h>

#include <bcrypt.h>

#include <vector>

#include "package/cng_win32.h"
#include "package/sha256_system.h"

namespace klv::package {

namespace {

using cng::Succeeded;

class CngHash final : public SystemHash {
  public:
    CngHash(cng::Algorithm algorithm, std::vector<UCHAR> object, cng::Hash hash)
        : algorithm(std::move(algorithm)), object(std::move(object)), hash(std::move(hash)) {}

    bool Feed(const uint8_t* bytes, size_t length) override {
        // BCryptHashData takes at most 4 GiB - 1 at a time.
        while (length > 0) {
            const ULONG piece = length > 0x40000000u ? 0x40000000u : static_cast<ULONG>(length);
            if (!Succeeded(BCryptHashData(hash.get(), const_cast<PUCHAR>(bytes), piece, 0))) {
                return false;
            }
            bytes += piece;
            length -= piece;
        }
        return true;
    }

    bool Finish(Sha256Digest& digest) override {
        return Succeeded(
            BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0));
    }

  private:
    // Given back in reverse order: the hash, the memory CNG keeps it in, the algorithm.
    const cng::Algorithm algorithm;
    const std::vector<UCHAR> object;
    const cng::Hash hash;
};

}  // namespace

std::unique_ptr<SystemHash> SystemHash::Start() {
    cng::Algorithm algorithm = cng::OpenAlgorithm(BCRYPT_SHA256_ALGORITHM);
    if (!algorithm.valid()) {
        return nullptr;
    }
    DWORD objectLength = 0;
    ULONG written = 0;
    if (!Succeeded(BCryptGetProperty(algorithm.get(), BCRYPT_OBJECT_LENGTH,
                                     reinterpret_cast<PUCHAR>(&objectLength), sizeof(objectLength),
                                     &written, 0))) {
        return nullptr;
    }
    // The hash object lives in this buffer; moving the vector keeps it where it is.
    std::vector<UCHAR> object(objectLength);
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!Succeeded(
            BCryptCreateHash(algorithm.get(), &hash, object.data(), objectLength, nullptr, 0, 0))) {
        return nullptr;
    }
    return std::make_unique<CngHash>(std::move(algorithm), std::move(object), cng::Hash(hash));
}

}  // namespace klv::package
