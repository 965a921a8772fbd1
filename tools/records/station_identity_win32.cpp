/*
 * Reads the computer's and the user's names through the wide Windows calls and returns them as
 * UTF-8, empty on failure.
 */
#include <windows.h>

#include <string>

#include "platform/wide_text_win32.h"
#include "tools/records/station_identity.h"

namespace klv::tools {

std::string HostName() {
    wchar_t name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = MAX_COMPUTERNAME_LENGTH + 1;
    if (!GetComputerNameW(name, &size)) {
        return {};
    }
    return Utf8Text(std::wstring(name, size));
}

std::string LoginName() {
    wchar_t name[257] = {};
    DWORD size = 257;
    if (!GetUserNameW(name, &size) || size == 0) {
        return {};
    }
    // GetUserNameW counts the terminating null in size, so size - 1 characters are kept; e.g. 6
    // for a five-letter name.
    return Utf8Text(std::wstring(name, size - 1));
}

}  // namespace klv::tools
