#pragma once
// The line's database: PostgreSQL, reached through ODBC (unixODBC with the PostgreSQL
// driver on Linux, the system's ODBC on Windows), one record per attempt, kept once.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "tools/records/attempt_record.h"
#include "tools/records/history.h"

namespace klv::tools {

// postgresql://user[:password]@host[:port]/dbname, as the operator gives it.
struct DatabaseAddress {
    std::string user;
    std::string password;  // empty: PGPASSWORD or the password file
    std::string host;
    int port = 5432;
    std::string database;
};

// Reads a postgresql:// (or postgres://) URL; percent-escapes are decoded. False, with
// errorText that shows the expected form, when url is not one.
bool ParseDatabaseUrl(const std::string& url, DatabaseAddress& address, std::string& errorText);
// The URL with its password left out, for messages.
std::string ShownDatabaseUrl(const DatabaseAddress& address);
// A server's message may run over several lines; the operator is told it on one, with
// each run of white space made one space.
std::string OneLineMessage(const std::string& text);

enum class DatabaseProblem {
    None,
    Unreachable,    // no answer from the server (down, wrong host or port): wait and retry
    Refused,        // the server answered no: wrong password, no such role or database
    SchemaMissing,  // no klv_ tables: run `klvflash db init`
    SchemaOlder,    // an older schema: `klvflash db init` brings it up to date
    SchemaNewer,    // made by a newer klvflash: update this station's klvflash
    NoDriver,       // the ODBC driver is not installed
    Failed,         // anything else; errorText says what
};

struct DatabaseError {
    DatabaseProblem problem = DatabaseProblem::None;
    std::string text;  // the operator's message: what is wrong and what to do
};

// A station's row of klv_station_live.
struct StationLive {
    std::string station;
    std::string stateJson;    // what it published last (its board's JSON)
    std::string started;      // when it started, UTC
    std::string published;    // when it published last, by the database's clock, UTC
    double secondsSince = 0;  // since then, by the database's clock
};

// Attempts of one day, by when they ended (when they started, for those without an end).
struct DayCounts {
    int64_t updated = 0;
    int64_t failed = 0;
    std::map<int, int64_t> failuresByCode;
    std::vector<int64_t> perHour = std::vector<int64_t>(24, 0);  // hour 0 starts at dayStart
};

struct LineState {
    std::string now;                             // the database's clock, UTC
    std::vector<StationLive> stations;           // by name
    std::map<std::string, DayCounts> byStation;  // every station with an attempt that day
    DayCounts line;
};

class LineDatabase {
  public:
    virtual ~LineDatabase() = default;

    // Creates the schema, or brings an older one up to date. A newer one is refused.
    virtual bool InitSchema(DatabaseError& error) = 0;
    // Checks that the schema is there and of this version.
    virtual bool CheckSchema(DatabaseError& error) = 0;

    // Stores the records in one transaction; a record whose id is there already is left as it
    // is. An attempt's confirmations may come in the same call as the attempt.
    virtual bool Send(const Unsent& records, DatabaseError& error) = 0;

    // Newest first, as History::Query.
    virtual bool Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
                       DatabaseError& error) = 0;

    // A station's live state (its board's JSON, as text) in its row of klv_station_live,
    // stamped with the database's own clock. started: when the station started (UTC).
    virtual bool Publish(const std::string& station, const std::string& stateJson,
                         const std::string& started, DatabaseError& error) = 0;

    // What the line's board shows: every station that published and the attempts of one
    // day, [dayStart, dayEnd) as UTC times (the board's local day).
    virtual bool ReadLine(const std::string& dayStart, const std::string& dayEnd, LineState& state,
                          DatabaseError& error) = 0;
};

// Connects; nullptr with error set when it cannot.
std::unique_ptr<LineDatabase> ConnectLineDatabase(const DatabaseAddress& address,
                                                  DatabaseError& error);

// The schema version this build writes.
constexpr int kLineSchemaVersion = 2;

}  // namespace klv::tools
