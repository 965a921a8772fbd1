#include "tools/station/station_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/utc_time.h"

namespace klv::tools {

std::string AttemptRecordJson(const AttemptRecord& record) {
    nlohmann::ordered_json json;
    json["time"] = record.time;
    json["port"] = record.port;
    if (record.vendorId >= 0 && record.productId >= 0) {
        json["usb"] = {{"vendorId", record.vendorId}, {"productId", record.productId}};
    } else {
        json["usb"] = nullptr;
    }
    json["serial"] = record.serial;
    json["model"] = record.model;
    json["versions"] = record.versions;
    if (record.versionsNotKept > 0) {
        json["versionsNotKept"] = record.versionsNotKept;
    }
    json["package"] = {{"name", record.packageName}, {"sha256", record.packageSha256}};
    json["result"] = {{"code", record.resultCode}, {"text", record.resultText}};
    nlohmann::ordered_json phases = nlohmann::ordered_json::object();
    for (const auto& [name, seconds] : record.phaseSeconds) {
        phases[name] = seconds;
    }
    json["phases"] = phases;
    return json.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm utc = UtcCalendar(seconds);
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

StationLog::~StationLog() {
    if (file_ != kNoLogFile) {
        CloseLogFile(file_);
    }
}

bool StationLog::Open(const std::string& path, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    file_ = OpenLogFile(path, errorText);
    return file_ != kNoLogFile;
}

bool StationLog::Append(const AttemptRecord& record) {
    std::string errorText;
    return AppendLine(AttemptRecordJson(record), errorText);
}

bool StationLog::AppendLine(const std::string& line, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (file_ == kNoLogFile) {
        errorText = "the log is not open";
        return false;
    }
    return AppendWholeToLogFile(file_, line + "\n", errorText);
}

}  // namespace klv::tools
