/*
 * Turns attempt records, confirmations and history entries into single-line JSON and reads
 * attempts and confirmations back. Each free text is written twice: as display text and as
 * lower-case hex of its exact bytes. The readers prefer the hex, so every byte survives a round
 * trip. Fields that have an older name ("time", "sha256") are written under both names and read
 * with the older one as a fallback. StampedRecord, NewUuid and UtcTimestamp give each new record
 * its id and start time.
 */
#include "tools/records/attempt_record.h"

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <random>

#include <nlohmann/json.hpp>

#include "platform/hex_text.h"
#include "platform/utc_time.h"
#include "tools/core/json_forms.h"

namespace klv::tools {

namespace {

using Json = nlohmann::ordered_json;

// Empty becomes null; StringOr and BytesOf read null back as empty, so the two forms round-trip.
Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(JsonText(text));
}

Json HexOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(LowerHex(text));
}

// The arrays are parallel: versionsHex[i] holds the bytes of versions[i]. versionsNotKept is
// omitted when zero, and GetVersions reads a missing count as 0.
void PutVersions(Json& json, const std::vector<std::string>& versions, int notKept) {
    Json texts = Json::array();
    Json hex = Json::array();
    for (const std::string& entry : versions) {
        texts.push_back(JsonText(entry));
        hex.push_back(LowerHex(entry));
    }
    json["versions"] = texts;
    json["versionsHex"] = hex;
    if (notKept > 0) {
        json["versionsNotKept"] = notKept;
    }
}

// Indent -1 keeps the output on one line, ensure_ascii false leaves non-ASCII text as UTF-8, and
// the replace handler turns invalid UTF-8 into U+FFFD instead of throwing.
std::string Dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json AttemptJson(const AttemptRecord& record) {
    // Each value as in every JSON output of the tools (json_forms.h): what is not known
    // is null, ids are upper-case hex as the texts show them, texts are text with their
    // exact bytes beside them in hex.
    Json json;
    // ordered_json keeps insertion order, so keys appear in the output in the order assigned here.
    json["id"] = record.id;
    json["time"] = record.started;  // the older name of started, kept for existing readers
    json["started"] = record.started;
    json["ended"] = record.ended;
    json["station"] = JsonText(record.station);
    json["operator"] = JsonText(record.operatorName);
    json["tool"] = JsonText(record.tool);
    json["port"] = JsonText(record.port);
    // usb becomes an object only when both ids are known; otherwise it is null, and the reader
    // then leaves both ids at -1.
    if (record.vendorId >= 0 && record.productId >= 0) {
        json["usb"] = {{"vendorId", record.vendorId},
                       {"productId", record.productId},
                       {"id", UsbIdText(static_cast<uint16_t>(record.vendorId),
                                        static_cast<uint16_t>(record.productId))}};
    } else {
        json["usb"] = nullptr;
    }
    json["serial"] = TextOrNull(record.serial);
    json["serialHex"] = HexOrNull(record.serial);
    json["model"] = TextOrNull(record.model);
    PutVersions(json, record.versions, record.versionsNotKept);
    // sha256 is the older name of fileSha256, kept for the readers of existing logs.
    json["package"] = {
        {"name", JsonText(record.packageName)},
        {"fileSha256", record.packageSha256},
        {"sha256", record.packageSha256},
        {"version", TextOrNull(record.packageVersion)},
        {"signer", record.packageSigner ? Json(*record.packageSigner) : Json(nullptr)}};
    json["result"] = {{"code", record.resultCode}, {"text", JsonText(record.resultText)}};
    Json phases = Json::object();
    // ordered_json keeps the phases in run order; a repeated phase name overwrites the earlier
    // value in its first position, so each name appears once.
    for (const auto& [name, seconds] : record.phaseSeconds) {
        phases[name] = seconds;
    }
    json["phases"] = phases;
    return json;
}

Json ConfirmationObject(const Confirmation& c) {
    Json json;
    json["id"] = c.id;
    json["attemptId"] = c.attemptId;
    json["station"] = JsonText(c.station);
    json["at"] = c.at;
    json["serial"] = TextOrNull(c.serial);
    json["serialHex"] = HexOrNull(c.serial);
    json["model"] = TextOrNull(c.model);
    PutVersions(json, c.versions, c.versionsNotKept);
    json["changed"] = c.changed;
    return json;
}

// The exact bytes of a text: from its hex form where there is one, else the text itself.
bool BytesOf(const Json& text, const Json* hex, std::string& out) {
    // A hex string takes precedence and its decoding decides the result; a hex member that is
    // missing or not a string falls back to the text.
    if (hex != nullptr && hex->is_string()) {
        return BytesFromHex(hex->get_ref<const std::string&>(), out);
    }
    // Null stands for an empty text, as TextOrNull writes it.
    if (text.is_null()) {
        out.clear();
        return true;
    }
    // Any other JSON type, such as a number, makes the value unreadable.
    if (!text.is_string()) {
        return false;
    }
    out = text.get<std::string>();
    return true;
}

const Json* Member(const Json& json, const char* name) {
    const auto it = json.find(name);
    // The pointer refers into json, so it is valid only as long as json is.
    return it == json.end() ? nullptr : &*it;
}

std::string StringOr(const Json& json, const char* name) {
    const Json* value = Member(json, name);
    // A missing member, null or any non-string value reads as empty.
    return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

bool GetVersions(const Json& json, std::vector<std::string>& versions, int& notKept) {
    const Json* texts = Member(json, "versions");
    const Json* hex = Member(json, "versionsHex");
    versions.clear();
    // versions must be present as an array, even an empty one; otherwise the line is rejected.
    if (texts == nullptr || !texts->is_array()) {
        return false;
    }
    for (size_t i = 0; i < texts->size(); ++i) {
        // The hex array is optional and may be shorter than the texts; an entry without a hex
        // partner is taken from its text.
        const Json* entryHex =
            hex != nullptr && hex->is_array() && i < hex->size() ? &(*hex)[i] : nullptr;
        std::string entry;
        if (!BytesOf((*texts)[i], entryHex, entry)) {
            return false;
        }
        versions.push_back(entry);
    }
    const Json* more = Member(json, "versionsNotKept");
    // A missing or non-integer count reads as 0.
    notKept = more != nullptr && more->is_number_integer() ? more->get<int>() : 0;
    return true;
}

}  // namespace

std::string AttemptRecordJson(const AttemptRecord& record) {
    return Dump(AttemptJson(record));
}

std::string ConfirmationJson(const Confirmation& confirmation) {
    return Dump(ConfirmationObject(confirmation));
}

std::string HistoryEntryJson(const HistoryEntry& entry) {
    Json json = AttemptJson(entry.attempt);
    json["confirmation"] =
        entry.confirmation ? ConfirmationObject(*entry.confirmation) : Json(nullptr);
    return Dump(json);
}

bool AttemptRecordFromJson(const std::string& line, AttemptRecord& record, std::string& errorText) {
    // Parsing without exceptions gives a discarded value on malformed input, which the next check
    // catches.
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        errorText = "not a JSON object";
        return false;
    }
    // Fields go into a local record that is moved out only at the end, so a failure leaves the
    // caller's record untouched.
    AttemptRecord r;
    r.id = StringOr(json, "id");
    r.started = StringOr(json, "started");
    // Falls back to "time" for lines written with only the older name.
    if (r.started.empty()) {
        r.started = StringOr(json, "time");
    }
    r.ended = StringOr(json, "ended");
    r.station = StringOr(json, "station");
    r.operatorName = StringOr(json, "operator");
    r.tool = StringOr(json, "tool");
    r.port = StringOr(json, "port");
    if (const Json* usb = Member(json, "usb"); usb != nullptr && usb->is_object()) {
        r.vendorId = usb->value("vendorId", -1);
        r.productId = usb->value("productId", -1);
    }
    const Json null;
    const Json* serial = Member(json, "serial");
    if (!BytesOf(serial != nullptr ? *serial : null, Member(json, "serialHex"), r.serial)) {
        errorText = "the serial number is not readable";
        return false;
    }
    // model is read as plain text, since it is written without a hex twin.
    r.model = StringOr(json, "model");
    if (!GetVersions(json, r.versions, r.versionsNotKept)) {
        errorText = "the version list is not readable";
        return false;
    }
    if (const Json* package = Member(json, "package"); package != nullptr && package->is_object()) {
        r.packageName = StringOr(*package, "name");
        r.packageSha256 = StringOr(*package, "fileSha256");
        // Falls back to the older "sha256" name.
        if (r.packageSha256.empty()) {
            r.packageSha256 = StringOr(*package, "sha256");
        }
        r.packageVersion = StringOr(*package, "version");
        // A signer that is absent or not a string leaves packageSigner empty, which means
        // unsigned.
        if (const Json* signer = Member(*package, "signer");
            signer != nullptr && signer->is_string()) {
            r.packageSigner = signer->get<std::string>();
        }
    }
    const Json* result = Member(json, "result");
    // result.code is the one mandatory field; every other field defaults when it is missing.
    if (result == nullptr || !result->is_object() || !result->contains("code") ||
        !(*result)["code"].is_number_integer()) {
        errorText = "the record has no result code";
        return false;
    }
    r.resultCode = (*result)["code"].get<int>();
    r.resultText = StringOr(*result, "text");
    if (const Json* phases = Member(json, "phases"); phases != nullptr && phases->is_object()) {
        for (const auto& [name, seconds] : phases->items()) {
            // Non-numeric phase values are skipped rather than rejecting the record.
            if (seconds.is_number()) {
                r.phaseSeconds.emplace_back(name, seconds.get<double>());
            }
        }
    }
    record = std::move(r);
    return true;
}

bool ConfirmationFromJson(const std::string& line, Confirmation& confirmation,
                          std::string& errorText) {
    const Json json = Json::parse(line, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        errorText = "not a JSON object";
        return false;
    }
    Confirmation c;
    c.id = StringOr(json, "id");
    c.attemptId = StringOr(json, "attemptId");
    c.station = StringOr(json, "station");
    c.at = StringOr(json, "at");
    const Json null;
    const Json* serial = Member(json, "serial");
    // Serial and versions are checked before the ids, so a line with both problems reports "not
    // readable".
    if (!BytesOf(serial != nullptr ? *serial : null, Member(json, "serialHex"), c.serial) ||
        !GetVersions(json, c.versions, c.versionsNotKept)) {
        errorText = "the confirmation is not readable";
        return false;
    }
    c.model = StringOr(json, "model");
    const Json* changed = Member(json, "changed");
    // Only a JSON true sets changed; a missing value, null or any other type reads as false.
    c.changed = changed != nullptr && changed->is_boolean() && changed->get<bool>();
    // A confirmation needs both its own id and its attempt's id to be kept.
    if (c.id.empty() || c.attemptId.empty()) {
        errorText = "the confirmation has no id";
        return false;
    }
    confirmation = std::move(c);
    return true;
}

// Sets only the id, the start time and the run's shared fields; ended, port, instrument details
// and result keep their defaults for the caller to fill in.
AttemptRecord StampedRecord(const RecordStamp& stamp) {
    AttemptRecord record;
    record.id = NewUuid();
    record.started = UtcTimestamp();
    record.station = stamp.station;
    record.operatorName = stamp.operatorName;
    record.tool = stamp.tool;
    record.packageName = stamp.packageName;
    record.packageSha256 = stamp.packageSha256;
    record.packageVersion = stamp.packageVersion;
    record.packageSigner = stamp.packageSigner;
    return record;
}

std::string NewUuid() {
    // std::random_device draws from the system's random source on every system we build for.
    std::random_device source;
    // Four 32-bit draws fill the 16 bytes, each word stored low byte first.
    std::array<uint8_t, 16> bytes{};
    for (size_t i = 0; i < bytes.size(); i += 4) {
        const uint32_t word = source();
        for (size_t k = 0; k < 4; ++k) {
            bytes[i + k] = static_cast<uint8_t>(word >> (8 * k));
        }
    }
    // Keeps the low nibble and forces the high one to 4, so 0xAB becomes 0x4B; byte 8 keeps its
    // low six bits and gets 10 on top, so 0xFF becomes 0xBF.
    bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // the RFC 4122 variant
    // The 32 hex characters split into groups of 8-4-4-4-12; substr(20) takes the last 12.
    const std::string hex = HexBytes(bytes.data(), bytes.size());
    return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" +
           hex.substr(16, 4) + "-" + hex.substr(20);
}

std::string UtcTimestamp() {
    const auto now = std::chrono::system_clock::now();
    const std::time_t seconds = std::chrono::system_clock::to_time_t(now);
    // Taken from the same clock reading as seconds; % 1000 keeps the value within 0 to 999.
    const auto millis =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() %
        1000;
    const std::tm utc = UtcCalendar(seconds);
    char text[64];
    // tm_year counts from 1900 and tm_mon from 0, hence the two corrections; %03d pads the
    // milliseconds, so 7 ms prints as .007.
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                  static_cast<int>(millis));
    return text;
}

}  // namespace klv::tools
