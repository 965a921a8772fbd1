/*
 * Turns a station snapshot and the board's description into the JSON of /api/station and its
 * events, and history entries into the JSON of /api/history. Empty texts become null, package
 * paths are cut to their file name, and Dump replaces bytes that are not UTF-8 instead of failing.
 * RowClock keeps, for each row position, the time that row was first seen and the time it was
 * first seen with a result code; StationJson pairs these times with the rows by index.
 */
#include "tools/board/board_json.h"

#include <nlohmann/json.hpp>

namespace klv::tools {

namespace {

using Json = nlohmann::json;

Json TextOrNull(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

// What the tile says in large letters.
const char* ResultWord(const StationRow& row) {
    if (row.phase == StationPhase::Done) {
        return "updated";
    }
    if (row.phase == StationPhase::Failed) {
        return "failed";
    }
    return "running";
}

Json RowJson(const SnapshotRow& shown, const RowTimes& times) {
    const StationRow& r = shown.row;
    // A negative result code means the attempt is still running, and its resultCode is then
    // written as null.
    const bool running = r.resultCode < 0;
    Json percent = nullptr;
    Json secondsLeft = nullptr;
    // With no total, percent and secondsLeft stay null, so nothing is divided by zero. For
    // example, 300 of 1200 bytes at 100 bytes per second gives percent 25 and secondsLeft 9.
    if (r.bytesTotal > 0) {
        percent = static_cast<double>(r.bytesSent) * 100.0 / static_cast<double>(r.bytesTotal);
        // secondsLeft is left null once more bytes are counted as sent than the total, and once
        // the attempt has a result.
        if (running && r.bytesPerSecond > 0 && r.bytesSent <= r.bytesTotal) {
            secondsLeft = static_cast<double>(r.bytesTotal - r.bytesSent) / r.bytesPerSecond;
        }
    }
    return Json{
        {"slot", TextOrNull(shown.slot)},
        {"port", r.port},
        {"serial", TextOrNull(r.serial)},
        {"model", TextOrNull(r.model)},
        {"phase", StationPhaseName(r.phase)},
        {"bytesSent", r.bytesSent},
        {"bytesTotal", r.bytesTotal},
        {"percent", percent},
        {"bytesPerSecond", r.bytesPerSecond},
        {"secondsLeft", secondsLeft},
        {"result", ResultWord(r)},
        {"resultCode", running ? Json(nullptr) : Json(r.resultCode)},
        {"resultText", TextOrNull(r.resultText)},
        {"started", TextOrNull(times.started)},
        {"ended", TextOrNull(times.ended)},
    };
}

std::string Dump(const Json& json) {
    // An instrument may report any bytes: what is not UTF-8 becomes U+FFFD.
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

}  // namespace

std::string FileNameOf(const std::string& path) {
    const size_t cut = path.find_last_of("/\\");
    return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string StationJson(const BoardView& view) {
    const StationSnapshot& s = view.snapshot;
    Json rows = Json::array();
    for (size_t i = 0; i < s.rows.size(); ++i) {
        // A row with no matching times gets empty ones, which are written as null.
        rows.push_back(RowJson(s.rows[i], i < view.times.size() ? view.times[i] : RowTimes{}));
    }
    Json ports = Json::array();
    for (const SnapshotPort& p : s.ports) {
        ports.push_back(
            {{"slot", TextOrNull(p.slot)}, {"port", p.port}, {"state", p.state}, {"note", p.note}});
    }
    Json failures = Json::object();
    for (const auto& [code, count] : s.summary.failuresByCode) {
        // JSON object keys are strings, so each code is written as text, for example 7 becomes
        // "7".
        failures[std::to_string(code)] = count;
    }
    const BoardPackage& p = view.package;
    // recordsWaiting below zero is written as null, and a package with no signer gets a null
    // signer.
    return Dump(Json{
        {"station", view.station},
        {"started", view.started},
        {"now", view.now},
        {"ended", s.ended},
        {"confirm", view.confirm},
        {"package",
         {{"name", FileNameOf(p.name)},
          {"version", TextOrNull(p.version)},
          {"sha256", p.sha256},
          {"digest", p.digest},
          {"signer", p.signer ? Json(*p.signer) : Json(nullptr)}}},
        {"counters",
         {{"updated", s.summary.updated},
          {"failed", s.summary.failed},
          {"running", s.running},
          {"recordsWaiting", s.recordsWaiting < 0 ? Json(nullptr) : Json(s.recordsWaiting)},
          {"failuresByCode", failures}}},
        {"rows", rows},
        {"ports", ports},
    });
}

std::string HistoryJson(const std::vector<HistoryEntry>& entries) {
    Json list = Json::array();
    for (const HistoryEntry& e : entries) {
        const AttemptRecord& a = e.attempt;
        Json confirmation = nullptr;
        if (e.confirmation) {
            confirmation = {{"at", e.confirmation->at},
                            {"versions", e.confirmation->versions},
                            {"changed", e.confirmation->changed}};
        }
        list.push_back({
            {"id", a.id},
            {"station", a.station},
            {"operator", a.operatorName},
            {"started", a.started},
            {"ended", a.ended},
            {"port", a.port},
            {"serial", TextOrNull(a.serial)},
            {"model", TextOrNull(a.model)},
            {"versions", a.versions},
            {"packageName", FileNameOf(a.packageName)},
            {"packageVersion", TextOrNull(a.packageVersion)},
            {"resultCode", a.resultCode},
            {"resultText", a.resultText},
            {"confirmation", confirmation},
        });
    }
    // "available": true matches the shape of the server's answers when no history is set or it
    // cannot be read, which carry false.
    return Dump(Json{{"available", true}, {"entries", list}});
}

void RowClock::See(const StationSnapshot& snapshot, const std::string& now) {
    // Times are kept by position. Resizing keeps the times of the positions that remain, so they
    // follow a row only while snapshots keep their rows in the same order.
    times_.resize(snapshot.rows.size());
    for (size_t i = 0; i < snapshot.rows.size(); ++i) {
        RowTimes& t = times_[i];
        // Each time is set once and never overwritten: started at the first See that includes the
        // position, and ended at the first See where its result code is zero or more.
        if (t.started.empty()) {
            t.started = now;
        }
        if (t.ended.empty() && snapshot.rows[i].row.resultCode >= 0) {
            t.ended = now;
        }
    }
}

}  // namespace klv::tools
