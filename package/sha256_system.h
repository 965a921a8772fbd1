#pragma once
// The system's SHA-256 behind Sha256: OpenSSL's libcrypto on Linux (sha256_posix.cpp),
// CNG on Windows (sha256_win32.cpp). Each call only passes the bytes on and says whether
// the system did its part; what a failure means is sha256.cpp's.

#include <cstddef>
#include <cstdint>
#include <memory>

#include "package/sha256.h"

namespace klv::package {

class SystemHash {
  public:
    // Nothing when the system cannot set a hash up.
    static std::unique_ptr<SystemHash> Start();
    virtual ~SystemHash() = default;

    virtual bool Feed(const uint8_t* bytes, size_t length) = 0;
    // Called once, at the end.
    virtual bool Finish(Sha256Digest& digest) = 0;
};

}  // namespace klv::package
