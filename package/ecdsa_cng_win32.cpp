// Keys and signatures through CNG (bcrypt.dll): importing a key's numbers, making a new
// key, signing and verifying. A signature is r || s, 32 bytes each, which is CNG's own
// form: no conversion on the way in or out.
#include "package/ecdsa_cng_win32.h"

#include <bcrypt.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace klv::package {

namespace cng {

namespace {

// CNG's P-256 key blob: BCRYPT_ECCKEY_BLOB, then X and Y, then d for a private key.
constexpr ULONG kCoordinate = 32;

// Opens the P-256 ECDSA provider into the key's algorithm field; false when the system has none.
bool OpenP256(EcdsaKey& made) {
    made.algorithm = OpenAlgorithm(BCRYPT_ECDSA_P256_ALGORITHM);
    return made.algorithm.valid();
}

}  // namespace

bool ImportKey(EcdsaKey& made, const keys::Point& point, const keys::Scalar* d) {
    if (!OpenP256(made)) {
        return false;
    }
    // Sized for the private form (header, X, Y, d); a public key's blob is cut back below.
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * kCoordinate);
    BCRYPT_ECCKEY_BLOB header{};
    header.dwMagic =
        d != nullptr ? BCRYPT_ECDSA_PRIVATE_P256_MAGIC : BCRYPT_ECDSA_PUBLIC_P256_MAGIC;
    header.cbKey = kCoordinate;
    std::memcpy(blob.data(), &header, sizeof(header));
    std::copy(point.begin(), point.end(), blob.begin() + sizeof(header));
    if (d != nullptr) {
        std::copy(d->begin(), d->end(), blob.begin() + sizeof(header) + 2 * kCoordinate);
    } else {
        // For a public key the blob ends after Y, matching the public blob type passed to the
        // import.
        blob.resize(sizeof(header) + 2 * kCoordinate);
    }
    BCRYPT_KEY_HANDLE key = nullptr;
    const NTSTATUS status =
        BCryptImportKeyPair(made.algorithm.get(), nullptr,
                            d != nullptr ? BCRYPT_ECCPRIVATE_BLOB : BCRYPT_ECCPUBLIC_BLOB, &key,
                            blob.data(), static_cast<ULONG>(blob.size()), 0);
    // The blob held d for a private key, so it is cleared whether or not the import succeeded.
    Wipe(blob.data(), blob.size());
    if (!Succeeded(status)) {
        return false;
    }
    // The key handle is taken only on success; on failure made keeps the opened algorithm and an
    // empty key.
    made.key.reset(key);
    return true;
}

std::optional<Sha256Digest> FingerprintOf(const keys::Point& point) {
    const std::vector<uint8_t> der = keys::PublicKeyInfo(point);
    return Sha256Of(der.data(), der.size());
}

}  // namespace cng

PublicKey::PublicKey(std::unique_ptr<Key> key) : key_(std::move(key)) {}
PublicKey::~PublicKey() = default;
PublicKey::PublicKey(PublicKey&&) noexcept = default;
PublicKey& PublicKey::operator=(PublicKey&&) noexcept = default;

bool PublicKey::Verifies(const Sha256Digest& digest, const Signature& signature) const {
    // A signature whose s is not low is refused before CNG sees it, so only one of the two forms
    // of a signature is accepted.
    if (!HasLowS(signature)) {
        return false;
    }
    // Any failing status, a mismatch as well as an error, counts as not verified.
    return cng::Succeeded(BCryptVerifySignature(
        key_->cng.key.get(), nullptr, const_cast<PUCHAR>(digest.data()),
        static_cast<ULONG>(digest.size()), const_cast<PUCHAR>(signature.data()),
        static_cast<ULONG>(signature.size()), 0));
}

KeyPair::KeyPair(std::unique_ptr<Key> key) : key_(std::move(key)) {}
KeyPair::~KeyPair() = default;
KeyPair::KeyPair(KeyPair&&) noexcept = default;
KeyPair& KeyPair::operator=(KeyPair&&) noexcept = default;

// Every failure gives one message and no pair, and d never leaves the blob unwiped.
std::optional<KeyPair> KeyPair::Generate(std::string& error) {
    auto key = std::make_unique<Key>();
    cng::EcdsaKey& held = key->cng;
    BCRYPT_KEY_HANDLE generated = nullptr;
    // The provider must be open before the pair can be generated; 256 is the key size in bits.
    if (!cng::OpenP256(held) ||
        !cng::Succeeded(BCryptGenerateKeyPair(held.algorithm.get(), &generated, 256, 0))) {
        error = "no P-256 key could be made";
        return std::nullopt;
    }
    held.key.reset(generated);
    // The pair cannot be exported or used until it is finalized.
    if (!cng::Succeeded(BCryptFinalizeKeyPair(held.key.get(), 0))) {
        error = "no P-256 key could be made";
        return std::nullopt;
    }
    // Its numbers, for Save and the fingerprint.
    std::vector<UCHAR> blob(sizeof(BCRYPT_ECCKEY_BLOB) + 3 * cng::kCoordinate);
    ULONG size = 0;
    BCRYPT_ECCKEY_BLOB header{};
    // The export must fill exactly header plus three coordinates, or point and d would be left
    // partly unset.
    const bool exported =
        cng::Succeeded(BCryptExportKey(held.key.get(), nullptr, BCRYPT_ECCPRIVATE_BLOB, blob.data(),
                                       static_cast<ULONG>(blob.size()), &size, 0)) &&
        size == blob.size();
    if (exported) {
        std::memcpy(&header, blob.data(), sizeof(header));
    }
    // The header is checked so the numbers copied below are a P-256 private key's X, Y and d.
    if (!exported || header.dwMagic != BCRYPT_ECDSA_PRIVATE_P256_MAGIC ||
        header.cbKey != cng::kCoordinate) {
        cng::Wipe(blob.data(), blob.size());
        error = "no P-256 key could be made";
        return std::nullopt;
    }
    // After the header, the first 64 bytes are X then Y, the next 32 are d.
    const UCHAR* numbers = blob.data() + sizeof(header);
    std::copy(numbers, numbers + 2 * cng::kCoordinate, key->point.begin());
    std::copy(numbers + 2 * cng::kCoordinate, numbers + 3 * cng::kCoordinate, key->d.begin());
    // d now has its own copy, which the Key's destructor wipes, so the export blob is cleared
    // here.
    cng::Wipe(blob.data(), blob.size());
    const auto fingerprint = cng::FingerprintOf(key->point);
    if (!fingerprint) {
        error = "the new key's fingerprint could not be computed";
        return std::nullopt;
    }
    // The CNG handle, the point and d move into the pair; the fingerprint is kept beside them.
    KeyPair made(std::move(key));
    made.fingerprint_ = *fingerprint;
    return made;
}

std::optional<Signature> KeyPair::Sign(const Sha256Digest& digest) const {
    Signature signature{};
    ULONG size = 0;
    // The digest is signed as given; CNG writes r then s into the 64-byte signature.
    if (!cng::Succeeded(BCryptSignHash(key_->cng.key.get(), nullptr,
                                       const_cast<PUCHAR>(digest.data()),
                                       static_cast<ULONG>(digest.size()), signature.data(),
                                       static_cast<ULONG>(signature.size()), &size, 0)) ||
        size != signature.size()) {
        // Any other length than r || s is refused.
        return std::nullopt;
    }
    // Passed through WithLowS because Verifies refuses any signature for which HasLowS is false.
    return WithLowS(signature);
}

}  // namespace klv::package
