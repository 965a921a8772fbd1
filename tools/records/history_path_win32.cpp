#include <windows.h>

#include "platform/wide_text_win32.h"
#include "tools/records/history_backends.h"

namespace klv::tools {

std::string DefaultHistoryPath(std::string& errorText) {
    std::wstring folder(MAX_PATH, L'\0');
    DWORD length =
        GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(), static_cast<DWORD>(folder.size()));
    if (length >= folder.size()) {
        folder.resize(length);
        length = GetEnvironmentVariableW(L"LOCALAPPDATA", folder.data(),
                                         static_cast<DWORD>(folder.size()));
    }
    if (length == 0 || length >= folder.size()) {
        errorText =
            "LOCALAPPDATA is not set, so the history has no place; give one with --history "
            "FILE, or --no-history.";
        return {};
    }
    folder.resize(length);
    return Utf8Text(folder) + "\\KLV\\" + DefaultHistoryFileName();
}

}  // namespace klv::tools
