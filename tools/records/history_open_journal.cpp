#include "tools/records/history_backends.h"

namespace klv::tools {

// Builds without SQLite (the Windows build) keep the history as a journal.
std::unique_ptr<History> OpenHistory(const std::string& path, std::string& errorText) {
    return OpenJournalHistory(path, errorText);
}

std::string DefaultHistoryFileName() {
    return "history.jsonl";
}

}  // namespace klv::tools
