#pragma once
// The board's JSON: the station as it is now (GET /api/station and every event of
// /api/events) and the latest records of the history (GET /api/history). Nothing in them
// names a file beyond the package's file name.

#include <optional>
#include <string>
#include <vector>

#include "tools/records/attempt_record.h"
#include "tools/station/station_snapshot.h"

namespace klv::tools {

// The package the station installs, as the board shows it.
struct BoardPackage {
    std::string name;     // the package's file name (a path given is cut to its last part)
    std::string version;  // the package's version text
    std::string sha256;   // of the file as stored
    std::string digest;   // the verdict on its digest: "verified", "absent", "mismatch"
    std::optional<std::string> signer;  // the signer key's fingerprint; none: unsigned
};

// When the board first saw each attempt, and saw it end (UTC, ISO 8601; empty: not yet).
struct RowTimes {
    std::string started;
    std::string ended;
};

// Keeps RowTimes for each row of the snapshots it is shown, in the order of the rows.
class RowClock {
  public:
    // now: the present time as UtcTimestamp gives it.
    void See(const StationSnapshot& snapshot, const std::string& now);
    const std::vector<RowTimes>& Times() const { return times_; }

  private:
    std::vector<RowTimes> times_;
};

// Everything the station's JSON is made of.
struct BoardView {
    StationSnapshot snapshot;
    std::vector<RowTimes> times;  // one per snapshot row
    BoardPackage package;
    std::string station;   // the station's name
    std::string started;   // when the board started
    bool confirm = false;  // the station reads updated instruments again after their restart
    std::string now;       // when this view was taken
};

// The last part of a path, after the last '/' or '\'.
std::string FileNameOf(const std::string& path);

std::string StationJson(const BoardView& view);

// entries newest first, as the history gave them.
std::string HistoryJson(const std::vector<HistoryEntry>& entries);

}  // namespace klv::tools
