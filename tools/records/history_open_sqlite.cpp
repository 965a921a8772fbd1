#include "tools/records/history_backends.h"

namespace klv::tools {

std::unique_ptr<History> OpenHistory(const std::string& path, std::string& errorText) {
    return OpenSqliteHistory(path, SqliteHistoryOptions(), errorText);
}

std::string DefaultHistoryFileName() {
    return "history.sqlite3";
}

}  // namespace klv::tools
