#pragma once
// The local history: every attempt of this PC, kept before the next instrument starts, and
// the outbox of the line's database (each record remembers whether the line's database has
// confirmed it). SQLite where the build has it; a JSON-lines journal otherwise.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "tools/records/attempt_record.h"

namespace klv::tools {

// What `history` lists. Empty fields select everything.
struct HistoryFilter {
    std::string serial;       // exactly this serial number
    std::string since;        // records started at or after this UTC time (ISO 8601 prefix)
    bool failedOnly = false;  // result code other than 0
    int limit = 0;            // the newest this many; 0: all
};

// The records the line's database has not confirmed yet, oldest first.
struct Unsent {
    std::vector<AttemptRecord> attempts;
    std::vector<Confirmation> confirmations;
};

class History {
  public:
    virtual ~History() = default;

    // Stores the record durably (on the disk when this returns). False, with errorText, when
    // it is not stored. Storing a record whose id is stored already changes nothing.
    virtual bool Append(const AttemptRecord& record, std::string& errorText) = 0;
    virtual bool AppendConfirmation(const Confirmation& confirmation, std::string& errorText) = 0;

    // Newest first.
    virtual bool Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
                       std::string& errorText) = 0;

    // At most limit attempts and limit confirmations not yet confirmed by the line's
    // database, oldest first.
    virtual bool TakeUnsent(int limit, Unsent& unsent, std::string& errorText) = 0;
    // Notes that the line's database holds these records now.
    virtual bool MarkSent(const std::vector<std::string>& attemptIds,
                          const std::vector<std::string>& confirmationIds,
                          std::string& errorText) = 0;
    // How many attempts and confirmations wait for the line's database; -1 when unknown.
    virtual int64_t CountUnsent() = 0;

    // What the history is, for messages: "SQLite database /path" or "journal /path".
    virtual std::string Description() const = 0;
};

// Opens (creates when missing, with its folder) the history at path, made ready for writing:
// a file that cannot be opened, written, or is not a history gives nullptr and a message
// that says what is wrong and what to do.
std::unique_ptr<History> OpenHistory(const std::string& path, std::string& errorText);

// Where the history is kept when no --history is given: $XDG_STATE_HOME/klv/… (else
// ~/.local/state/klv/…) on Linux, %LOCALAPPDATA%\KLV\… on Windows. Empty, with errorText,
// when none of these is set.
std::string DefaultHistoryPath(std::string& errorText);

}  // namespace klv::tools
