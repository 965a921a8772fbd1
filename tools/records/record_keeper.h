#pragma once
// Where the records of a run go: the local history (durably, before the next instrument
// starts) and, with a line's database, from there to the database by a sender of its own,
// so that no update, question or table ever waits for the network. A record the database
// has not confirmed stays waiting in the history and is sent again: at start, after each
// new record, and every few seconds, also by a later run (`klvflash db push`).

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "tools/records/history.h"
#include "tools/records/line_database.h"

namespace klv::tools {

struct RecordSettings {
    std::string historyPath;                  // empty: no local history
    std::optional<DatabaseAddress> database;  // the line's database, if any
    int retryMs = 3000;                       // how often a waiting record is tried again
};

// What a sending of the waiting records came to.
struct SendResult {
    int64_t sent = 0;             // attempts and confirmations the database took
    std::string historyError;     // the history could not be read or marked
    DatabaseError databaseError;  // the database did not take a batch
};

// Sends what waits in history to database, batch by batch, each marked sent in the history
// only once the database has committed it (a batch sent again is kept once there).
// afterBatch, when given, is asked after each batch whether to go on. True when nothing
// waits any more or afterBatch said stop; false, with result's error, when a batch failed.
bool SendUnsent(History& history, LineDatabase& database, int batch, SendResult& result,
                const std::function<bool()>& afterBatch = {});

// What the operator is told about the line's database, as one line each.
using RecordNotice = std::function<void(const std::string& line)>;

class RecordKeeper {
  public:
    // Opens the history and, with a line's database, checks it once: a configuration
    // mistake (wrong password, no such database, schema missing or newer) ends here with
    // refusal set; a server that does not answer is only said (notice) and waited for.
    // nullptr with refusal set when the run must not start.
    static std::unique_ptr<RecordKeeper> Open(const RecordSettings& settings, RecordNotice notice,
                                              std::string& refusal);
    ~RecordKeeper();
    RecordKeeper(const RecordKeeper&) = delete;
    RecordKeeper& operator=(const RecordKeeper&) = delete;

    // Where the notices go from now on (the station's screen, say).
    void SetNotice(RecordNotice notice);

    bool HasHistory() const { return history_ != nullptr; }
    bool HasDatabase() const { return settings_.database.has_value(); }
    std::string HistoryDescription() const;

    // Stores the record in the history (on the disk when this returns) and wakes the sender.
    // False, with errorText, when the history did not take it.
    bool Keep(const AttemptRecord& record, std::string& errorText);
    bool KeepConfirmation(const Confirmation& confirmation, std::string& errorText);

    // Records waiting for the line's database; 0 without one.
    int64_t Waiting() const { return waiting_.load(); }

    // Gives the sender up to budgetMs to send what waits, then stops it. Returns the number
    // of records still waiting (they stay in the history for the next run or `db push`).
    int64_t Finish(int budgetMs);

  private:
    RecordKeeper(RecordSettings settings, RecordNotice notice);
    void Sender();
    bool SendWaiting(LineDatabase& database, std::string& errorText);
    void UpdateWaiting();
    void Nudge();
    void Say(const std::string& line);

    RecordSettings settings_;
    std::mutex noticeMutex_;
    RecordNotice notice_;
    std::unique_ptr<History> history_;
    std::atomic<int64_t> waiting_{0};

    std::mutex mutex_;
    std::condition_variable wake_;
    bool nudged_ = false;
    bool stopping_ = false;
    bool drained_ = false;   // the sender found nothing waiting since the last nudge
    bool saidDown_ = false;  // the operator was told that the database does not answer
    std::thread sender_;
};

}  // namespace klv::tools
