#pragma once
// SHA-256 from the system: OpenSSL's libcrypto on Linux, CNG on Windows, behind
// sha256_system.h (sha256_posix.cpp, sha256_win32.cpp); no hash of our own.

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

namespace klv::package {

class SystemHash;

using Sha256Digest = std::array<uint8_t, 32>;

// Feeds bytes in pieces; Final gives the digest once. A hash that the system could not
// set up or that failed on the way gives nothing.
class Sha256 {
  public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void Update(const uint8_t* bytes, size_t length);
    std::optional<Sha256Digest> Final();

  private:
    std::unique_ptr<SystemHash> hash_;  // none once the system failed or Final was called
};

// The digest of one block of bytes.
std::optional<Sha256Digest> Sha256Of(const uint8_t* bytes, size_t length);

}  // namespace klv::package
