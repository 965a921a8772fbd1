// The parts of signing that need no cryptography: the names of the trust verdicts, the
// verdict for a package from its integrity report, and the fingerprint as text. The keys
// themselves live in package_signing_posix.cpp (OpenSSL) and ecdsa_cng_win32.cpp (CNG).
#include "package/package_signing.h"

#include <algorithm>

#include "platform/hex_text.h"

namespace klv::package {

namespace {

// The order n of P-256's group, and n / 2 rounded down, big-endian.
constexpr std::array<uint8_t, 32> kOrder = {
    0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
constexpr std::array<uint8_t, 32> kHalfOrder = {
    0x7F, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x00, 0x00, 0x7F, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
    0xDE, 0x73, 0x7D, 0x56, 0xD3, 0x8B, 0xCF, 0x42, 0x79, 0xDC, 0xE5, 0x61, 0x7E, 0x31, 0x92, 0xA8};

}  // namespace

bool HasLowS(const Signature& signature) {
    const auto s = signature.begin() + 32;
    return !std::lexicographical_compare(kHalfOrder.begin(), kHalfOrder.end(), s, s + 32);
}

Signature WithLowS(Signature signature) {
    if (HasLowS(signature)) {
        return signature;
    }
    // s = n - s, byte by byte from the least significant end.
    int borrow = 0;
    for (size_t i = 32; i-- > 0;) {
        const int difference = kOrder[i] - signature[32 + i] - borrow;
        borrow = difference < 0 ? 1 : 0;
        signature[32 + i] = static_cast<uint8_t>(difference + 256 * borrow);
    }
    return signature;
}

PackageContents::Signer KeyPair::Signer() const {
    PackageContents::Signer signer;
    signer.fingerprint = fingerprint_;
    signer.sign = [this](const Sha256Digest& digest) { return Sign(digest); };
    return signer;
}

const char* TrustName(Trust trust) {
    switch (trust) {
        case Trust::NotChecked:
            return "not checked";
        case Trust::Trusted:
            return "trusted";
        case Trust::Unsigned:
            return "unsigned";
        case Trust::OtherKey:
            return "signed by another key";
        case Trust::BadSignature:
            return "bad signature";
        case Trust::Damaged:
            return "damaged";
    }
    return "damaged";
}

Trust CheckTrust(const IntegrityReport& report, const std::vector<PublicKey>& trusted) {
    if (trusted.empty()) {
        return Trust::NotChecked;
    }
    if (report.verdict == Integrity::Mismatch) {
        return Trust::Damaged;
    }
    if (report.verdict != Integrity::Verified || !report.signature) {
        return Trust::Unsigned;
    }
    for (const PublicKey& key : trusted) {
        if (key.Fingerprint() != report.signature->fingerprint) {
            continue;
        }
        if (report.signedDigest &&
            key.Verifies(*report.signedDigest, report.signature->signature)) {
            return Trust::Trusted;
        }
        return Trust::BadSignature;
    }
    return Trust::OtherKey;
}

std::string FingerprintHex(const Sha256Digest& fingerprint) {
    return HexBytes(fingerprint.data(), fingerprint.size());
}

}  // namespace klv::package
