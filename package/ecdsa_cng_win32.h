#pragma once
// Windows only: the keys as CNG holds them, shared by the signing (ecdsa_cng_win32.cpp)
// and the key files (key_files_win32.cpp). CNG takes and gives keys as raw numbers (X, Y
// and d); the files around them are read and written by key_encoding.cpp.

#include <windows.h>

#include <optional>

#include "package/cng_win32.h"
#include "package/key_encoding.h"
#include "package/package_signing.h"

namespace klv::package {

namespace cng {

// Clears key material before its memory is given back.
inline void Wipe(void* bytes, size_t size) {
    SecureZeroMemory(bytes, size);
}

// A P-256 key and the algorithm it was made under; the key is given back first.
struct EcdsaKey {
    Algorithm algorithm;
    Key key;
};

// Gives CNG the key's numbers; `d` only for a private key. False when CNG refuses them
// (a point not on the curve, a d out of range).
bool ImportKey(EcdsaKey& made, const keys::Point& point, const keys::Scalar* d);

// SHA-256 of the key's DER SubjectPublicKeyInfo.
std::optional<Sha256Digest> FingerprintOf(const keys::Point& point);

}  // namespace cng

struct PublicKey::Key {
    cng::EcdsaKey cng;
};

struct KeyPair::Key {
    cng::EcdsaKey cng;
    keys::Point point{};
    keys::Scalar d{};
    ~Key() { cng::Wipe(d.data(), d.size()); }
};

}  // namespace klv::package
