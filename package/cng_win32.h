#pragma once
// Windows only: what the package's CNG code shares (bcrypt.dll, part of every Windows
// since Vista): the status test and owners for its handles.

#include <windows.h>

#include <bcrypt.h>

#include "platform/win32_handle.h"

namespace klv::package::cng {

inline bool Succeeded(NTSTATUS status) {
    return status >= 0;
}

inline NTSTATUS CloseAlgorithm(BCRYPT_ALG_HANDLE algorithm) {
    return BCryptCloseAlgorithmProvider(algorithm, 0);
}

using Algorithm = UniqueHandle<BCRYPT_ALG_HANDLE, &CloseAlgorithm>;
using Hash = UniqueHandle<BCRYPT_HASH_HANDLE, &::BCryptDestroyHash>;
using Key = UniqueHandle<BCRYPT_KEY_HANDLE, &::BCryptDestroyKey>;

// The provider of one algorithm (BCRYPT_SHA256_ALGORITHM, ...); none when the system
// has none.
inline Algorithm OpenAlgorithm(LPCWSTR id) {
    BCRYPT_ALG_HANDLE algorithm = nullptr;
    if (!Succeeded(BCryptOpenAlgorithmProvider(&algorithm, id, nullptr, 0))) {
        return {};
    }
    return Algorithm(algorithm);
}

}  // namespace klv::package::cng
