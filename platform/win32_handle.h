#pragma once
// Windows only: one owner type for the system's handles. Each kind of handle names the
// function that gives it back (CloseHandle, RegCloseKey, LocalFree, ...); the owner calls
// it once, when it goes or takes another handle.

#include <windows.h>

#include <utility>

// Holds a Handle and gives it back with Free. Null and INVALID_HANDLE_VALUE (what
// CreateFileW and SetupDiGetClassDevsW give on failure) hold nothing.
template <typename Handle, auto Free>
class UniqueHandle {
  public:
    UniqueHandle() = default;
    explicit UniqueHandle(Handle handle) : handle_(handle) {}
    ~UniqueHandle() { reset(); }
    UniqueHandle(UniqueHandle&& other) noexcept : handle_(other.release()) {}
    UniqueHandle& operator=(UniqueHandle&& other) noexcept {
        if (this != &other) {
            reset(other.release());
        }
        return *this;
    }
    UniqueHandle(const UniqueHandle&) = delete;
    UniqueHandle& operator=(const UniqueHandle&) = delete;

    bool valid() const { return handle_ != nullptr && handle_ != INVALID_HANDLE_VALUE; }
    Handle get() const { return handle_; }

    // Hands the handle over without giving it back.
    Handle release() { return std::exchange(handle_, Handle{}); }

    void reset(Handle handle = Handle{}) {
        const Handle held = std::exchange(handle_, handle);
        if (held != nullptr && held != INVALID_HANDLE_VALUE) {
            Free(held);
        }
    }

  private:
    Handle handle_{};
};

// A kernel object or a file.
using Win32Handle = UniqueHandle<HANDLE, &::CloseHandle>;
// An open registry key.
using RegistryKeyHandle = UniqueHandle<HKEY, &::RegCloseKey>;
// Memory the system allocated for the caller with LocalAlloc (FormatMessageW's buffer,
// CommandLineToArgvW's array, a string SID, a security descriptor).
template <typename Pointer>
using LocalMemory = UniqueHandle<Pointer, &::LocalFree>;
