#pragma once
// The two kinds of local history behind OpenHistory, and what they share. OpenHistory picks
// one; tests and benchmarks open each by name.

#include <memory>
#include <string>
#include <vector>

#include "tools/records/history.h"

namespace klv::tools {

struct SqliteHistoryOptions {
    // How long a write waits for another program (another station on the same file) to
    // finish its own before the history reports the file as locked.
    int busyTimeoutMs = 5000;
    // The largest the file may grow, in pages (0: no limit beyond the disk's); what a full
    // disk does to the history is tried with it.
    int64_t maxPageCount = 0;
};

// The history in a SQLite database (only where the build has SQLite).
std::unique_ptr<History> OpenSqliteHistory(const std::string& path,
                                           const SqliteHistoryOptions& options,
                                           std::string& errorText);
// Many attempts in one transaction of a SQLite history (an import, a benchmark's file); the
// ids stored already are passed over as in Append.
bool AppendAttempts(History& history, const std::vector<AttemptRecord>& records,
                    std::string& errorText);

// The history as a journal of JSON lines (path) and the ids the line's database holds
// (path + ".sent").
std::unique_ptr<History> OpenJournalHistory(const std::string& path, std::string& errorText);

// The file name of the history in its default folder: what OpenHistory makes of it.
std::string DefaultHistoryFileName();

// Creates the folder of path when it is missing; false, with the message, when it cannot.
bool MakeHistoryFolder(const std::string& path, std::string& errorText);

// The end of every message about a history that cannot be written.
std::string WritableHistoryAdvice();

// since as a prefix of the records' start times (2026-12-10, 2026-12-10T14:03,
// 2026-12-10 14:03:07Z, ...): false, with errorText, when it is none of these.
bool SinceKey(const std::string& since, std::string& key, std::string& errorText);

}  // namespace klv::tools
