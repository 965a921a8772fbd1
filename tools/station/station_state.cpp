/*
 * Tracks each instrument key's state, and one row per attempt, under one mutex shared by the
 * watcher and the workers. Claim appends a row and its key, keeping rows_ and rowKeys_ the same
 * length and indexed alike, and marks the key running. The worker then sets the row's phase, model
 * and progress by index, and End records the result once and marks the key ended. SeenPresent
 * marks ended keys that have vanished as unplugged; with again set, Claim may then start them
 * afresh. Summary, Running and Ended count rows, not instruments.
 */
#include "tools/station/station_state.h"

#include <algorithm>

namespace klv::tools {

const char* StationPhaseName(StationPhase phase) {
    switch (phase) {
        case StationPhase::Found:
            return "found";
        case StationPhase::Connecting:
            return "connecting";
        case StationPhase::Identified:
            return "identified";
        case StationPhase::Transfer:
            return "transfer";
        case StationPhase::Finishing:
            return "finishing";
        case StationPhase::Done:
            return "done";
        case StationPhase::Failed:
            return "failed";
    }
    return "?";
}

StationState::StationState(bool again) : again_(again) {}

void StationState::SeenPresent(const std::vector<std::string>& keys) {
    const std::lock_guard<std::mutex> hold(lock_);
    for (auto& [key, instrument] : instruments_) {
        // Keys still present, and keys whose attempt still runs, are left alone; once set, the
        // flag stays until Claim resets the entry.
        if (instrument.ended && std::find(keys.begin(), keys.end(), key) == keys.end()) {
            instrument.unpluggedSinceEnd = true;
        }
    }
}

// Expects lock_ to be held already: Claim calls this under its own hold, and the non-recursive
// mutex would deadlock if Claim called MayStart. An unknown key may start and a running one may
// not; an ended one may start only when again_ is set and it was seen unplugged since.
bool StationState::MayStartLocked(const std::string& key) const {
    const auto found = instruments_.find(key);
    if (found == instruments_.end()) {
        return true;
    }
    const Instrument& instrument = found->second;
    if (instrument.running) {
        return false;
    }
    return !instrument.ended || (again_ && instrument.unpluggedSinceEnd);
}

bool StationState::MayStart(const std::string& key) const {
    const std::lock_guard<std::mutex> hold(lock_);
    return MayStartLocked(key);
}

bool StationState::Returned(const std::string& key) const {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = instruments_.find(key);
    return found != instruments_.end() && found->second.ended && !found->second.running &&
           found->second.unpluggedSinceEnd;
}

bool StationState::Claim(const std::string& key, const std::string& port, const std::string& serial,
                         int& row) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!MayStartLocked(key)) {
        return false;
    }
    Instrument& instrument = instruments_[key];
    // Clears the flags left by an earlier attempt, so ended and unpluggedSinceEnd are false again
    // for the new one.
    instrument = Instrument{};
    instrument.running = true;
    StationRow fresh;
    fresh.port = port;
    fresh.serial = serial;
    rows_.push_back(std::move(fresh));
    rowKeys_.push_back(key);
    // The index stays valid for the worker because rows are only ever appended.
    row = static_cast<int>(rows_.size()) - 1;
    return true;
}

void StationState::Rekey(const std::string& key, const std::string& port,
                         const std::string& newKey) {
    const std::lock_guard<std::mutex> hold(lock_);
    const auto found = instruments_.find(key);
    if (found == instruments_.end() || instruments_.count(newKey) > 0) {
        return;
    }
    // Looks for the key's latest row; if the key has no row, latest stays rows_.size() and nothing
    // moves.
    size_t latest = rows_.size();
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rowKeys_[i] == key) {
            latest = i;
        }
    }
    if (latest == rows_.size() || rows_[latest].port != port) {
        return;
    }
    // Copies the flags before erase, which invalidates found.
    instruments_[newKey] = found->second;
    instruments_.erase(key);
    // Only rows on the given port take newKey; rows of key on other ports keep the old key.
    for (size_t i = 0; i < rows_.size(); ++i) {
        if (rowKeys_[i] == key && rows_[i].port == port) {
            rowKeys_[i] = newKey;
        }
    }
}

void StationState::SetPhase(int row, StationPhase phase) {
    const std::lock_guard<std::mutex> hold(lock_);
    rows_.at(row).phase = phase;
}

void StationState::SetModel(int row, const std::string& model) {
    const std::lock_guard<std::mutex> hold(lock_);
    rows_.at(row).model = model;
}

void StationState::SetProgress(int row, uint64_t sent, uint64_t total, double bytesPerSecond) {
    const std::lock_guard<std::mutex> hold(lock_);
    StationRow& r = rows_.at(row);
    r.bytesSent = sent;
    r.bytesTotal = total;
    r.bytesPerSecond = bytesPerSecond;
}

void StationState::End(int row, int resultCode, const std::string& resultText) {
    const std::lock_guard<std::mutex> hold(lock_);
    StationRow& r = rows_.at(row);
    // resultCode starts at -1, so a second End on the row returns here and the first result
    // stands.
    if (r.resultCode >= 0) {
        return;  // an attempt ends once
    }
    r.resultCode = resultCode;
    r.resultText = resultText;
    r.phase = resultCode == 0 ? StationPhase::Done : StationPhase::Failed;
    // Looks the instrument up by the row's current key, which Rekey may have changed since Claim.
    Instrument& instrument = instruments_[rowKeys_.at(row)];
    instrument.running = false;
    instrument.ended = true;
}

void StationState::SetResultText(int row, const std::string& resultText) {
    const std::lock_guard<std::mutex> hold(lock_);
    StationRow& r = rows_.at(row);
    // Only an ended row takes the new text; a running row keeps its empty text.
    if (r.resultCode >= 0) {
        r.resultText = resultText;
    }
}

std::vector<StationRow> StationState::Rows() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return rows_;
}

int StationState::Running() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                          [](const StationRow& r) { return r.resultCode < 0; }));
}

int StationState::Ended() const {
    const std::lock_guard<std::mutex> hold(lock_);
    return static_cast<int>(std::count_if(rows_.begin(), rows_.end(),
                                          [](const StationRow& r) { return r.resultCode >= 0; }));
}

StationSummary StationState::Summary() const {
    const std::lock_guard<std::mutex> hold(lock_);
    StationSummary summary;
    for (const StationRow& r : rows_) {
        // A running row (-1) counts in neither. Each failed row adds to its code's count; for
        // example, two rows ending with code 16 give failuresByCode[16] == 2.
        if (r.resultCode == 0) {
            ++summary.updated;
        } else if (r.resultCode > 0) {
            ++summary.failed;
            ++summary.failuresByCode[r.resultCode];
        }
    }
    return summary;
}

}  // namespace klv::tools
