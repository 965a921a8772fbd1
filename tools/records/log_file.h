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

// Which file a path names now, or an open file is: the same file answers the same (device
// and file number). Empty when the path names nothing or cannot be looked at.
std::string FileIdentityOfPath(const std::string& path);
std::string FileIdentityOfLogFile(intptr_t file);

// Whether path still names the file that was opened there (identity, taken when it was
// opened). A file removed, renamed or replaced behind a running program takes writes that
// nobody will ever read: false, with errorText saying so, before a record goes there.
bool FileStillAt(const std::string& path, const std::string& identity, std::string& errorText);

}  // namespace klv::tools
