/*
 * Holds one log handle under a mutex. Every append first checks that the path still names the file
 * that was opened, then writes the line whole.
 */
#include "tools/station/station_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/utc_time.h"
#include "tools/core/json_forms.h"

namespace klv::tools {

StationLog::~StationLog() {
    if (file_ != kNoLogFile) {
        CloseLogFile(file_);
    }
}

bool StationLog::Open(const std::string& path, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    file_ = OpenLogFile(path, errorText);
    if (file_ == kNoLogFile) {
        return false;
    }
    path_ = path;
    // The identity is taken once, at open; AppendLine compares the path against it before every
    // write.
    identity_ = FileIdentityOfLogFile(file_);
    return true;
}

bool StationLog::Append(const AttemptRecord& record) {
    std::string errorText;
    // The error text is dropped here, so callers learn only whether the record was stored.
    return AppendLine(AttemptRecordJson(record), errorText);
}

bool StationLog::AppendLine(const std::string& line, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (file_ == kNoLogFile) {
        errorText = "the log is not open";
        return false;
    }
    return FileStillAt(path_, identity_, errorText) &&
           AppendWholeToLogFile(file_, line + "\n", errorText);
}

}  // namespace klv::tools
