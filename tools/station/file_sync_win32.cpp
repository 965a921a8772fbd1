#include <windows.h>

#include <io.h>

#include "platform/wide_text_win32.h"
#include "tools/station/station_log.h"

namespace klv::tools {

bool SyncFileToDisk(std::FILE* file) {
    return _commit(_fileno(file)) == 0;  // FlushFileBuffers on the file's handle
}

std::FILE* OpenForAppend(const std::string& path) {
    return _wfopen(WideText(path).c_str(), L"ab");
}

}  // namespace klv::tools
