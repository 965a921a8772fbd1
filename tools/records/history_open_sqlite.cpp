#include <csignal>

#include "tools/records/history_backends.h"

namespace klv::tools {

std::unique_ptr<History> OpenHistory(const std::string& path, std::string& errorText) {
#ifdef SIGXFSZ
    // Beyond the file size limit a write then fails (and is reported) instead of the signal
    // ending the run with its updates in flight.
    std::signal(SIGXFSZ, SIG_IGN);
#endif
    return OpenSqliteHistory(path, SqliteHistoryOptions(), errorText);
}

std::string DefaultHistoryFileName() {
    return "history.sqlite3";
}

}  // namespace klv::tools
