// Where klvflash finds its configuration files on Windows: the line's file beside the
// program (a copy on a stick or a share carries its settings), else under ProgramData;
// the user's under the roaming application data.
#include <windows.h>

#include <string>

#include "discovery/utf_text.h"
#include "tools/core/file_checks.h"
#include "tools/klvflash/config_files.h"

namespace klv::tools {

namespace {

std::string Variable(const wchar_t* name) {
    wchar_t buffer[MAX_PATH * 2];
    const DWORD length = GetEnvironmentVariableW(name, buffer, MAX_PATH * 2);
    if (length == 0 || length >= MAX_PATH * 2) {
        return std::string();
    }
    return Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(buffer), length));
}

std::string ProgramFolder() {
    std::wstring path(32768, L'\0');
    const DWORD length = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (length == 0 || length >= path.size()) {
        return std::string();
    }
    path.resize(length);
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos) {
        return std::string();
    }
    path.resize(slash);
    return Utf16ToUtf8(std::u16string(reinterpret_cast<const char16_t*>(path.data()), path.size()));
}

}  // namespace

ConfigPaths SystemConfigPaths() {
    ConfigPaths paths;
    const std::string folder = ProgramFolder();
    const std::string beside = folder.empty() ? std::string() : folder + "\\klvflash.conf";
    const std::string programData = Variable(L"ProgramData");
    if (!beside.empty() && DescribePath(beside) != "nothing") {
        paths.system = beside;
    } else if (!programData.empty()) {
        paths.system = programData + "\\KLV\\klvflash.conf";
    }
    const std::string appData = Variable(L"APPDATA");
    if (!appData.empty()) {
        paths.user = appData + "\\KLV\\klvflash.conf";
    }
    return paths;
}

}  // namespace klv::tools
