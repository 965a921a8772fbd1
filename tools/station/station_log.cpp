#include "tools/station/station_log.h"

#include <chrono>
#include <cstdio>
#include <ctime>

#include <nlohmann/json.hpp>

#include "platform/utc_time.h"
#include "tools/core/json_forms.h"

namespace klv::tools {

std::string AttemptRecordJson(const AttemptRecord& record) {
    // Each value as in every JSON output of the tools (json_forms.h): what is not known
    // is null, ids are upper-case hex as the texts show them, texts are text with their
    // exact bytes beside them in hex.
    using Json = nlohmann::ordered_json;
    const auto textOrNull = [](const std::string& text) {
        return text.empty() ? Json(nullptr) : Json(JsonText(text));
    };
    Json json;
    json["time"] = record.time;
    json["port"] = record.port;
    if (record.vendorId >= 0 && record.productId >= 0) {
        json["usb"] = {{"vendorId", record.vendorId},
                       {"productId", record.productId},
                       {"id", UsbIdText(static_cast<uint16_t>(record.vendorId),
                                        static_cast<uint16_t>(record.productId))}};
    } else {
        json["usb"] = nullptr;
    }
    json["serial"] = textOrNull(record.serial);
    json["model"] = textOrNull(record.model);
    Json versions = Json::array();
    Json versionsHex = Json::array();
    for (const std::string& entry : record.versions) {
        versions.push_back(JsonText(entry));
        versionsHex.push_back(LowerHex(entry));
    }
    json["versions"] = versions;
    json["versionsHex"] = versionsHex;
    if (record.versionsNotKept > 0) {
        json["versionsNotKept"] = record.versionsNotKept;
    }
    // sha256 is the older name of fileSha256, kept for the readers of existing logs.
    json["package"] = {{"name", JsonText(record.packageName)},
                       {"fileSha256", record.packageSha256},
                       {"sha256", record.packageSha256}};
    json["result"] = {{"code", record.resultCode}, {"text", record.resultText}};
    Json phases = Json::object();
    for (const auto& [name, seconds] : record.phaseSeconds) {
        phases[name] = seconds;
    }
    json["phases"] = phases;
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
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
