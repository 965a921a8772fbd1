#pragma once
// What the station shows at one moment, for a watcher outside it (the board served with
// --serve): every attempt's row, the ports still waiting, and the counters. The station
// hands a watcher a new snapshot when something changed (at most every 100 ms) and a last
// one with ended set.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/station/station_state.h"

namespace klv::tools {

struct SnapshotRow {
    StationRow row;    // port as the system names it
    std::string slot;  // the operator's name for the port (--slot); empty when none
};

// A named port that has no attempt yet, or one whose instrument is not taken again.
struct SnapshotPort {
    std::string port;
    std::string slot;
    std::string state;  // "waiting", "not served"
    std::string note;
};

struct StationSnapshot {
    std::vector<SnapshotRow> rows;
    std::vector<SnapshotPort> ports;
    StationSummary summary;
    int running = 0;
    int64_t recordsWaiting = -1;  // records waiting for the line's database; -1: no database
    bool ended = false;           // the station has ended; nothing changes any more
};

// Whether the two show the same (what a watcher would be told again for nothing).
bool SameSnapshot(const StationSnapshot& a, const StationSnapshot& b);

class StationWatcher {
  public:
    virtual ~StationWatcher() = default;
    // Called from the station's own watch thread; must return quickly (copy and go).
    virtual void Changed(const StationSnapshot& snapshot) = 0;
};

// Hands each snapshot to several watchers (the board and the line's publisher), in the
// order they were added.
class StationFanOut final : public StationWatcher {
  public:
    // Null watchers are left out.
    void Add(StationWatcher* watcher);
    bool Empty() const { return watchers_.empty(); }
    void Changed(const StationSnapshot& snapshot) override;

  private:
    std::vector<StationWatcher*> watchers_;
};

}  // namespace klv::tools
