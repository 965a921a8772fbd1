/*
 * POSIX forms of the log file helpers: fsync on the stream's descriptor, and opening in binary
 * append mode.
 */
#include <unistd.h>

#include "tools/station/station_log.h"

namespace klv::tools {

bool SyncFileToDisk(std::FILE* file) {
    return fsync(fileno(file)) == 0;
}

std::FILE* OpenForAppend(const std::string& path) {
    return std::fopen(path.c_str(), "ab");
}

}  // namespace klv::tools
