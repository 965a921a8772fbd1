/*
 * Decides whether two station snapshots show the same thing, and passes each snapshot to several
 * watchers. SameSnapshot compares the counters, then the rows and ports pairwise in order, so the
 * same entries in another order count as a change. StationFanOut holds watcher pointers that it
 * never frees and calls each one in turn on the caller's thread.
 */
#include "tools/station/station_snapshot.h"

#include <tuple>

namespace klv::tools {

namespace {

// Ties references to every compared field; a StationRow field that is not listed here is ignored
// by SameSnapshot.
auto Fields(const StationRow& r) {
    return std::tie(r.port, r.serial, r.model, r.phase, r.bytesSent, r.bytesTotal, r.bytesPerSecond,
                    r.resultCode, r.resultText);
}

bool SameRows(const std::vector<SnapshotRow>& a, const std::vector<SnapshotRow>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (a[i].slot != b[i].slot || Fields(a[i].row) != Fields(b[i].row)) {
            return false;
        }
    }
    return true;
}

bool SamePorts(const std::vector<SnapshotPort>& a, const std::vector<SnapshotPort>& b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::tie(a[i].port, a[i].slot, a[i].state, a[i].note) !=
            std::tie(b[i].port, b[i].slot, b[i].state, b[i].note)) {
            return false;
        }
    }
    return true;
}

}  // namespace

bool SameSnapshot(const StationSnapshot& a, const StationSnapshot& b) {
    // The cheap counter checks come first, so `&&` stops most differing snapshots before the row
    // and port loops.
    return a.ended == b.ended && a.running == b.running && a.recordsWaiting == b.recordsWaiting &&
           a.summary.updated == b.summary.updated && a.summary.failed == b.summary.failed &&
           a.summary.failuresByCode == b.summary.failuresByCode && SameRows(a.rows, b.rows) &&
           SamePorts(a.ports, b.ports);
}

void StationFanOut::Add(StationWatcher* watcher) {
    if (watcher != nullptr) {
        watchers_.push_back(watcher);
    }
}

void StationFanOut::Changed(const StationSnapshot& snapshot) {
    for (StationWatcher* watcher : watchers_) {
        watcher->Changed(snapshot);
    }
}

}  // namespace klv::tools
