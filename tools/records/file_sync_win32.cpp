#include <windows.h>

#include "platform/system_message_win32.h"
#include "platform/wide_text_win32.h"
#include "tools/records/log_file.h"

namespace klv::tools {

namespace {

HANDLE HandleOf(intptr_t file) {
    return reinterpret_cast<HANDLE>(file);
}

// Cuts what a write that stopped part way left at the end of path, when nothing was
// appended after it since (another station may share the log). The log's own handle may
// only append, so a second one does it.
void CutPartialWrite(const std::wstring& path, LARGE_INTEGER before, DWORD written) {
    const HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        return;
    }
    LARGE_INTEGER now{};
    if (GetFileSizeEx(file, &now) && now.QuadPart == before.QuadPart + written &&
        SetFilePointerEx(file, before, nullptr, FILE_BEGIN)) {
        SetEndOfFile(file);
    }
    CloseHandle(file);
}

}  // namespace

intptr_t OpenLogFile(const std::string& path, std::string& errorText) {
    // Append-only access: the system puts every write at the end of the file as one piece,
    // also when other processes append to the same file.
    const HANDLE file =
        CreateFileW(WideText(path).c_str(), FILE_APPEND_DATA | FILE_READ_ATTRIBUTES | SYNCHRONIZE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) {
        errorText = SystemMessage(GetLastError());
        return kNoLogFile;
    }
    return reinterpret_cast<intptr_t>(file);
}

bool AppendWholeToLogFile(intptr_t file, const std::string& bytes, std::string& errorText) {
    const HANDLE handle = HandleOf(file);
    LARGE_INTEGER before{};
    if (!GetFileSizeEx(handle, &before)) {
        errorText = SystemMessage(GetLastError());
        return false;
    }
    DWORD written = 0;
    const DWORD size = static_cast<DWORD>(bytes.size());
    if (!WriteFile(handle, bytes.data(), size, &written, nullptr) || written != size) {
        const DWORD error = GetLastError();
        errorText = SystemMessage(error == ERROR_SUCCESS ? ERROR_DISK_FULL : error);
        if (written > 0) {
            std::wstring path(MAX_PATH + 1, L'\0');
            const DWORD length = GetFinalPathNameByHandleW(
                handle, path.data(), static_cast<DWORD>(path.size()), FILE_NAME_NORMALIZED);
            if (length > 0 && length < path.size()) {
                path.resize(length);
                CutPartialWrite(path, before, written);
            }
        }
        return false;
    }
    if (!FlushFileBuffers(handle)) {
        errorText = SystemMessage(GetLastError());
        return false;
    }
    return true;
}

void CloseLogFile(intptr_t file) {
    CloseHandle(HandleOf(file));
}

namespace {

std::string IdentityOf(HANDLE handle) {
    BY_HANDLE_FILE_INFORMATION info{};
    if (!GetFileInformationByHandle(handle, &info) || info.nNumberOfLinks == 0) {
        return {};
    }
    FILE_STANDARD_INFO standard{};
    if (GetFileInformationByHandleEx(handle, FileStandardInfo, &standard, sizeof standard) &&
        standard.DeletePending) {
        return {};  // removed; it goes when the last program closes it
    }
    return std::to_string(info.dwVolumeSerialNumber) + ":" +
           std::to_string((static_cast<unsigned long long>(info.nFileIndexHigh) << 32) |
                          info.nFileIndexLow);
}

}  // namespace

std::string FileIdentityOfPath(const std::string& path) {
    const HANDLE handle = CreateFileW(WideText(path).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        return {};
    }
    std::string identity = IdentityOf(handle);
    CloseHandle(handle);
    return identity;
}

std::string FileIdentityOfLogFile(intptr_t file) {
    return IdentityOf(HandleOf(file));
}

}  // namespace klv::tools
