#pragma once
// The record of one attempt at an instrument: what was found, what it was given, how it
// ended. The same record goes to the --log file (one JSON line), to the local history and to
// the line's database.

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace klv::tools {

struct AttemptRecord {
    std::string id;            // a random UUID, made when the attempt starts
    std::string station;       // the station's name (--station-name, else the host name)
    std::string operatorName;  // --operator, else the login name
    std::string tool;          // the version line of the tool that made the attempt
    std::string started;       // UTC, ISO 8601 with milliseconds: 2026-12-10T14:03:07.250Z
    std::string ended;
    std::string port;
    int vendorId = -1;  // -1: the port has no USB ids
    int productId = -1;
    std::string serial;                 // empty: none known (written as null)
    std::string model;                  // upper-case hex; empty when not identified (null)
    std::vector<std::string> versions;  // as the instrument reported them, the first ones
    int versionsNotKept = 0;            // entries reported beyond those
    std::string packageName;
    std::string packageSha256;   // of the package file as stored (what sha256sum prints)
    std::string packageVersion;  // the package's version text; empty when it has none
    std::optional<std::string> packageSigner;  // the signer key's fingerprint; none: unsigned
    int resultCode = 0;
    std::string resultText;
    std::vector<std::pair<std::string, double>> phaseSeconds;  // in the order they ran
};

// An updated instrument seen again after its restart: what it reported then.
struct Confirmation {
    std::string id;         // a random UUID
    std::string attemptId;  // the attempt that updated it
    std::string station;
    std::string at;  // UTC, as AttemptRecord::started
    std::string serial;
    std::string model;
    std::vector<std::string> versions;
    int versionsNotKept = 0;
    bool changed = false;  // the versions differ from those read before the update
};

// One attempt as the history lists it, with the confirmation that followed it, if any.
struct HistoryEntry {
    AttemptRecord attempt;
    std::optional<Confirmation> confirmation;
};

// What every record of the run shares.
struct RecordStamp {
    std::string station;
    std::string operatorName;
    std::string tool;
    std::string packageName;
    std::string packageSha256;
    std::string packageVersion;
    std::optional<std::string> packageSigner;
};

// A new record (a new id, started now) with the run's shared fields filled in.
AttemptRecord StampedRecord(const RecordStamp& stamp);

// One line of JSON, without its line feed. Texts that are not valid UTF-8 (an instrument
// may report any bytes) keep their valid parts; each invalid byte becomes U+FFFD, and the
// exact bytes are beside them in hex.
std::string AttemptRecordJson(const AttemptRecord& record);
std::string ConfirmationJson(const Confirmation& confirmation);
// A history entry: the attempt's JSON with "confirmation" (null when there is none).
std::string HistoryEntryJson(const HistoryEntry& entry);

// Reads back what AttemptRecordJson / ConfirmationJson wrote (texts from their hex forms,
// so that every byte comes back). False, with errorText, when line is not such a record.
bool AttemptRecordFromJson(const std::string& line, AttemptRecord& record, std::string& errorText);
bool ConfirmationFromJson(const std::string& line, Confirmation& confirmation,
                          std::string& errorText);

// A random (version 4) UUID in its usual text form, lower-case.
std::string NewUuid();

// UTC now, as 2026-12-10T14:03:07.250Z.
std::string UtcTimestamp();

}  // namespace klv::tools
