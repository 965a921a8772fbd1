#include <windows.h>

#include "platform/wide_text_win32.h"
#include "transport/open_failure.h"
#include "transport/open_failure_win32.h"

namespace {

std::string WithoutDevicePrefix(const std::string& name) {
    return name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
}

}  // namespace

OpenFailure DiagnoseOpenFailure(const std::string& path) {
    return DiagnoseOpenFailureWith(SystemCommApi(), path);
}

OpenFailure DiagnoseOpenFailureWith(const Win32CommApi& api, const std::string& path) {
    const std::wstring device = L"\\\\.\\" + WideText(WithoutDevicePrefix(path));
    const HANDLE handle = api.CreateFileW(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                          OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (handle == INVALID_HANDLE_VALUE) {
        switch (GetLastError()) {
            case ERROR_FILE_NOT_FOUND:
            case ERROR_PATH_NOT_FOUND:
            case ERROR_INVALID_NAME:
                return OpenFailure::Missing;
            // A COM port is opened by one program at a time; the next is told "access
            // denied" (a sharing violation where the port is a shared file).
            case ERROR_ACCESS_DENIED:
            case ERROR_SHARING_VIOLATION:
            case ERROR_BUSY:
                return OpenFailure::Busy;
            default:
                return OpenFailure::Other;
        }
    }
    api.CloseHandle(handle);
    return OpenFailure::Other;
}
