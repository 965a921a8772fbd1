#pragma once
// A file that records are appended to, one whole line at a time, each pushed to the disk
// before the call returns: the station's log and the history's journal. One implementation
// per OS (file_sync_*.cpp).

#include <cstdint>
#include <string>

namespace klv::tools {

constexpr intptr_t kNoLogFile = -1;

// Opens path for appending only (created when missing); kNoLogFile, with errorText, when it
// does not open.
intptr_t OpenLogFile(const std::string& path, std::string& errorText);
// Writes bytes at the end of file in one system call, cuts a partial write off again and
// pushes the file to the disk; false, with errorText, when bytes are not all stored.
bool AppendWholeToLogFile(intptr_t file, const std::string& bytes, std::string& errorText);
void CloseLogFile(intptr_t file);

}  // namespace klv::tools
