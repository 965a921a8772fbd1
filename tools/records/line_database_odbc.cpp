// The line's database over ODBC: the same code for unixODBC and Windows' ODBC, the
// PostgreSQL driver behind both.
//
// How a record is stored. PostgreSQL's text holds neither NUL bytes nor bytes that are not
// UTF-8, and an instrument may report any bytes, so:
//  - each text column holds the text as shown: valid UTF-8 as it stands, each byte that is
//    not part of it and each NUL as U+FFFD;
//  - `exact` (jsonb) holds, for each text whose shown form is not its bytes, the exact
//    bytes as lower-case hex under the column's name ({"serial": "41004243"}); it is {}
//    when every text is stored as it is;
//  - `versions` (jsonb) is {"entries": [{"text": shown, "hex": exact bytes}, ...],
//    "notKept": n};
//  - `phases` (jsonb) is [{"name": ..., "seconds": ...}, ...] in the order they ran
//    (a jsonb object would not keep the order);
//  - what a record does not know is NULL: vendor_id and product_id (-1), serial and
//    model (empty), package_version (empty), package_signer (none; an empty signer is
//    ''), started_at and ended_at (empty);
//  - times are timestamptz; they are read back as 2026-12-10T14:03:07.250Z.
#include <algorithm>
#include <cstdlib>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "platform/hex_text.h"
#include "tools/core/json_forms.h"
#include "tools/records/line_database.h"
#include "tools/records/line_database_odbc.h"
#include "tools/records/odbc_session.h"

namespace klv::tools {

namespace {

using Json = nlohmann::json;

// Long enough for a server across the plant's network, short enough that an operator who
// asked for `klvflash db check` is not left waiting.
constexpr int kLoginTimeoutSeconds = 5;
// Records per INSERT (a JSON text of about 1 kB per attempt).
constexpr size_t kAttemptsPerStatement = 1000;
constexpr size_t kConfirmationsPerStatement = 2000;

constexpr const char* kTimeText = "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"'";

// The steps that bring the schema from version n-1 to n; the first makes version 1. Each
// step may run again over what it made (IF NOT EXISTS), so that a version table that says
// less than what is there is healed, not broken.
const std::vector<std::vector<std::string>>& Migrations() {
    static const std::vector<std::vector<std::string>> steps = {
        {
            "CREATE TABLE IF NOT EXISTS klv_attempt ("
            " id uuid PRIMARY KEY,"
            " station text, operator text, tool text,"
            " started_at timestamptz, ended_at timestamptz,"
            " port text, vendor_id int, product_id int,"
            " serial text, model text, versions jsonb,"
            " package_name text, package_sha256 text, package_version text,"
            " package_signer text,"
            " result_code int, result_text text, phases jsonb,"
            " exact jsonb NOT NULL DEFAULT '{}',"
            " received_at timestamptz NOT NULL DEFAULT now())",
            "CREATE INDEX IF NOT EXISTS klv_attempt_serial ON klv_attempt (serial)",
            "CREATE INDEX IF NOT EXISTS klv_attempt_started_at ON klv_attempt (started_at)",
            "CREATE TABLE IF NOT EXISTS klv_confirmation ("
            " id uuid PRIMARY KEY,"
            " attempt_id uuid REFERENCES klv_attempt (id),"
            " station text, at timestamptz,"
            " serial text, model text, versions jsonb, changed bool,"
            " exact jsonb NOT NULL DEFAULT '{}',"
            " received_at timestamptz NOT NULL DEFAULT now())",
            "CREATE INDEX IF NOT EXISTS klv_confirmation_attempt ON klv_confirmation "
            "(attempt_id)",
        },
        {
            // Each station's live state, one row a station, written over and over.
            "CREATE TABLE IF NOT EXISTS klv_station_live ("
            " station text PRIMARY KEY,"
            " state jsonb NOT NULL,"
            " started timestamptz,"
            " published timestamptz NOT NULL DEFAULT now())",
            // The line's board counts the attempts of a day by when they ended.
            "CREATE INDEX IF NOT EXISTS klv_attempt_day ON klv_attempt "
            "((coalesce(ended_at, started_at)))",
        },
    };
    return steps;
}

// A text as PostgreSQL can hold it (see the top of the file).
std::string StoredText(const std::string& bytes) {
    const std::string shown = JsonText(bytes);
    if (shown.find('\0') == std::string::npos) {
        return shown;
    }
    std::string out;
    for (const char c : shown) {
        if (c == '\0') {
            out += "\xEF\xBF\xBD";
        } else {
            out.push_back(c);
        }
    }
    return out;
}

// The texts of one row and the exact bytes of those that differ.
class TextColumns {
  public:
    Json Text(const char* column, const std::string& bytes) {
        std::string stored = StoredText(bytes);
        if (stored != bytes) {
            exact_[column] = LowerHex(bytes);
        }
        return stored;
    }
    Json TextOrNull(const char* column, const std::string& bytes) {
        return bytes.empty() ? Json(nullptr) : Text(column, bytes);
    }
    const Json& Exact() const { return exact_; }

  private:
    Json exact_ = Json::object();
};

Json NullIfEmpty(const std::string& text) {
    return text.empty() ? Json(nullptr) : Json(text);
}

Json NumberOrNull(int value) {
    return value >= 0 ? Json(value) : Json(nullptr);
}

std::string Dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json VersionsJson(const std::vector<std::string>& versions, int notKept) {
    Json entries = Json::array();
    for (const std::string& entry : versions) {
        entries.push_back({{"text", StoredText(entry)}, {"hex", LowerHex(entry)}});
    }
    return {{"entries", entries}, {"notKept", notKept}};
}

Json PhasesJson(const std::vector<std::pair<std::string, double>>& phases) {
    Json list = Json::array();
    for (const auto& [name, seconds] : phases) {
        list.push_back({{"name", StoredText(name)}, {"seconds", seconds}});
    }
    return list;
}

// A Send's rows go to the server as one parameter per statement: a JSON array of rows,
// each an array of the row's values, taken apart by the server (texts and numbers with
// ->>, the jsonb columns with ->). Much faster than a row of `?` per record: the server
// parses and binds one value instead of twenty per record.
Json AttemptRow(const AttemptRecord& r) {
    TextColumns texts;
    Json row = Json::array();
    row.push_back(r.id);
    row.push_back(texts.Text("station", r.station));
    row.push_back(texts.Text("operator", r.operatorName));
    row.push_back(texts.Text("tool", r.tool));
    row.push_back(NullIfEmpty(r.started));
    row.push_back(NullIfEmpty(r.ended));
    row.push_back(texts.Text("port", r.port));
    row.push_back(NumberOrNull(r.vendorId));
    row.push_back(NumberOrNull(r.productId));
    row.push_back(texts.TextOrNull("serial", r.serial));
    row.push_back(texts.TextOrNull("model", r.model));
    row.push_back(VersionsJson(r.versions, r.versionsNotKept));
    row.push_back(texts.Text("package_name", r.packageName));
    row.push_back(texts.Text("package_sha256", r.packageSha256));
    row.push_back(texts.TextOrNull("package_version", r.packageVersion));
    row.push_back(r.packageSigner ? texts.Text("package_signer", *r.packageSigner) : Json(nullptr));
    row.push_back(r.resultCode);
    row.push_back(texts.Text("result_text", r.resultText));
    row.push_back(PhasesJson(r.phaseSeconds));
    row.push_back(texts.Exact());
    return row;
}
constexpr const char* kAttemptInsert =
    "INSERT INTO klv_attempt (id, station, operator, tool, started_at, ended_at, port, "
    "vendor_id, product_id, serial, model, versions, package_name, package_sha256, "
    "package_version, package_signer, result_code, result_text, phases, exact) "
    "SELECT (r->>0)::uuid, r->>1, r->>2, r->>3, (r->>4)::timestamptz, (r->>5)::timestamptz, "
    "r->>6, (r->>7)::int, (r->>8)::int, r->>9, r->>10, r->11, r->>12, r->>13, "
    "r->>14, r->>15, (r->>16)::int, r->>17, r->18, r->19 "
    "FROM jsonb_array_elements(?::jsonb) r ON CONFLICT (id) DO NOTHING";

Json ConfirmationRow(const Confirmation& c) {
    TextColumns texts;
    Json row = Json::array();
    row.push_back(c.id);
    row.push_back(c.attemptId);
    row.push_back(texts.Text("station", c.station));
    row.push_back(NullIfEmpty(c.at));
    row.push_back(texts.TextOrNull("serial", c.serial));
    row.push_back(texts.TextOrNull("model", c.model));
    row.push_back(VersionsJson(c.versions, c.versionsNotKept));
    row.push_back(c.changed);
    row.push_back(texts.Exact());
    return row;
}
constexpr const char* kConfirmationInsert =
    "INSERT INTO klv_confirmation (id, attempt_id, station, at, serial, model, versions, "
    "changed, exact) "
    "SELECT (r->>0)::uuid, (r->>1)::uuid, r->>2, (r->>3)::timestamptz, r->>4, r->>5, "
    "r->6, (r->>7)::boolean, r->8 "
    "FROM jsonb_array_elements(?::jsonb) r ON CONFLICT (id) DO NOTHING";

// The rows of [first, first + count) of records, made by row, as one JSON text.
template <typename Record>
std::string RowsJson(const std::vector<Record>& records, size_t first, size_t count,
                     Json (*row)(const Record&)) {
    Json rows = Json::array();
    for (size_t i = first; i < first + count; ++i) {
        rows.push_back(row(records[i]));
    }
    return Dump(rows);
}

// Reading a row back.
class RowReader {
  public:
    RowReader(const OdbcRow& row, size_t first) : row_(row), next_(first) {}

    std::string Text() {
        const OdbcValue& value = row_[next_++];
        return value ? *value : std::string();
    }
    bool Null() const { return !row_[next_]; }
    std::optional<std::string> Optional() {
        const OdbcValue& value = row_[next_++];
        return value;
    }
    int Integer(int none) {
        const OdbcValue& value = row_[next_++];
        return value ? std::atoi(value->c_str()) : none;
    }
    Json JsonValue() {
        const OdbcValue& value = row_[next_++];
        if (!value) {
            return Json();
        }
        Json json = Json::parse(*value, nullptr, false);
        return json.is_discarded() ? Json() : json;
    }

  private:
    const OdbcRow& row_;
    size_t next_;
};

// The bytes of a stored text: its exact form where the row keeps one.
std::string Exact(const Json& exact, const char* column, const std::string& stored) {
    if (exact.is_object()) {
        const auto it = exact.find(column);
        std::string bytes;
        if (it != exact.end() && it->is_string() && BytesFromHex(it->get<std::string>(), bytes)) {
            return bytes;
        }
    }
    return stored;
}

void ReadVersions(const Json& json, std::vector<std::string>& versions, int& notKept) {
    versions.clear();
    notKept = 0;
    if (!json.is_object()) {
        return;
    }
    if (const auto entries = json.find("entries"); entries != json.end() && entries->is_array()) {
        for (const Json& entry : *entries) {
            std::string bytes;
            if (entry.contains("hex") && entry["hex"].is_string() &&
                BytesFromHex(entry["hex"].get<std::string>(), bytes)) {
                versions.push_back(bytes);
            } else {
                versions.push_back(entry.value("text", std::string()));
            }
        }
    }
    notKept = json.value("notKept", 0);
}

// The columns the query reads, attempt first, then its newest confirmation.
std::string TimeColumn(const std::string& column) {
    return "to_char(" + column + " AT TIME ZONE 'UTC', " + kTimeText + ")";
}

std::string QueryStatement() {
    return "SELECT a.id::text, a.station, a.operator, a.tool, " + TimeColumn("a.started_at") +
           ", " + TimeColumn("a.ended_at") +
           ", a.port, a.vendor_id::text, a.product_id::text, a.serial, a.model, "
           "a.versions::text, a.package_name, a.package_sha256, a.package_version, "
           "a.package_signer, a.result_code::text, a.result_text, a.phases::text, "
           "a.exact::text, "
           "c.id::text, c.attempt_id::text, c.station, " +
           TimeColumn("c.at") +
           ", c.serial, c.model, c.versions::text, c.changed::int::text, c.exact::text "
           "FROM klv_attempt a LEFT JOIN LATERAL ("
           " SELECT * FROM klv_confirmation k WHERE k.attempt_id = a.id"
           " ORDER BY k.at DESC NULLS LAST, k.received_at DESC, k.id DESC LIMIT 1) c ON true "
           "WHERE (?::text IS NULL OR (a.serial = ? AND a.exact->>'serial' IS NOT DISTINCT "
           "FROM ?::text)) "
           "AND (?::timestamptz IS NULL OR a.started_at >= ?::timestamptz) "
           "AND (NOT ?::boolean OR a.result_code <> 0) "
           "ORDER BY a.started_at DESC NULLS LAST, a.received_at DESC, a.id DESC "
           "LIMIT ?::bigint";
}

HistoryEntry EntryFromRow(const OdbcRow& row) {
    HistoryEntry entry;
    AttemptRecord& r = entry.attempt;
    // The exact bytes come last; read them first.
    RowReader exactReader(row, 19);
    const Json exact = exactReader.JsonValue();
    RowReader read(row, 0);
    r.id = read.Text();
    r.station = Exact(exact, "station", read.Text());
    r.operatorName = Exact(exact, "operator", read.Text());
    r.tool = Exact(exact, "tool", read.Text());
    r.started = read.Text();
    r.ended = read.Text();
    r.port = Exact(exact, "port", read.Text());
    r.vendorId = read.Integer(-1);
    r.productId = read.Integer(-1);
    r.serial = Exact(exact, "serial", read.Text());
    r.model = Exact(exact, "model", read.Text());
    ReadVersions(read.JsonValue(), r.versions, r.versionsNotKept);
    r.packageName = Exact(exact, "package_name", read.Text());
    r.packageSha256 = Exact(exact, "package_sha256", read.Text());
    r.packageVersion = Exact(exact, "package_version", read.Text());
    if (const std::optional<std::string> signer = read.Optional()) {
        r.packageSigner = Exact(exact, "package_signer", *signer);
    }
    r.resultCode = read.Integer(0);
    r.resultText = Exact(exact, "result_text", read.Text());
    const Json phases = read.JsonValue();
    if (phases.is_array()) {
        for (const Json& phase : phases) {
            if (phase.is_object() && phase.contains("seconds") && phase["seconds"].is_number()) {
                r.phaseSeconds.emplace_back(phase.value("name", std::string()),
                                            phase["seconds"].get<double>());
            }
        }
    }
    read.Text();  // exact, read above
    if (read.Null()) {
        return entry;
    }
    RowReader confirmationExact(row, 28);
    const Json cExact = confirmationExact.JsonValue();
    Confirmation c;
    c.id = read.Text();
    c.attemptId = read.Text();
    c.station = Exact(cExact, "station", read.Text());
    c.at = read.Text();
    c.serial = Exact(cExact, "serial", read.Text());
    c.model = Exact(cExact, "model", read.Text());
    ReadVersions(read.JsonValue(), c.versions, c.versionsNotKept);
    c.changed = read.Integer(0) != 0;
    entry.confirmation = std::move(c);
    return entry;
}

// A since filter as a full UTC time: "2026-12" is 2026-12-01T00:00:00.000Z. Empty when
// the text is not the start of such a time.
std::string SinceTime(std::string since) {
    static const std::string kTemplate = "0000-01-01T00:00:00.000";
    static const std::string kShape = "dddd-dd-ddTdd:dd:dd.ddd";
    if (!since.empty() && (since.back() == 'Z' || since.back() == 'z')) {
        since.pop_back();
    }
    if (since.size() < 4 || since.size() > kTemplate.size()) {
        return std::string();
    }
    if (since.size() > 10 && (since[10] == ' ' || since[10] == 't')) {
        since[10] = 'T';
    }
    for (size_t i = 0; i < since.size(); ++i) {
        const bool digit = since[i] >= '0' && since[i] <= '9';
        if (kShape[i] == 'd' ? !digit : since[i] != kShape[i]) {
            return std::string();
        }
    }
    const std::string full = since + kTemplate.substr(since.size());
    return full + "Z";
}

// A JSON text as jsonb takes it: jsonb refuses the escape \u0000, which stands for a NUL
// an instrument may have sent; it becomes U+FFFD as in the text columns.
std::string JsonbText(const std::string& json) {
    static const std::string kNul = "\\u0000";
    std::string out;
    out.reserve(json.size());
    size_t backslashes = 0;
    for (size_t i = 0; i < json.size(); ++i) {
        if (json[i] == '\\' && backslashes % 2 == 0 && json.compare(i, kNul.size(), kNul) == 0) {
            out += "\\ufffd";
            i += kNul.size() - 1;
            backslashes = 0;
            continue;
        }
        backslashes = json[i] == '\\' ? backslashes + 1 : 0;
        out.push_back(json[i]);
    }
    return out;
}

// The hour of the day an attempt ended in, and how many ended so, per station and result.
std::string DayStatement() {
    return "SELECT station, result_code::text, "
           "floor(extract(epoch FROM (coalesce(ended_at, started_at) - ?::timestamptz)) / "
           "3600)::int::text, count(*)::text FROM klv_attempt "
           "WHERE coalesce(ended_at, started_at) >= ?::timestamptz "
           "AND coalesce(ended_at, started_at) < ?::timestamptz "
           "GROUP BY 1, 2, 3";
}

void Count(DayCounts& counts, int code, int hour, int64_t n) {
    if (code == 0) {
        counts.updated += n;
    } else {
        counts.failed += n;
        counts.failuresByCode[code] += n;
    }
    if (hour >= 0) {
        // A day with a clock change has 25 hours; its last one counts with the 24th.
        counts.perHour[static_cast<size_t>(std::min(hour, 23))] += n;
    }
}

class OdbcLineDatabase final : public LineDatabase {
  public:
    OdbcLineDatabase(DatabaseAddress address, std::string connectionString,
                     std::unique_ptr<OdbcSession> session)
        : address_(std::move(address)),
          connectionString_(std::move(connectionString)),
          session_(std::move(session)) {}

    bool InitSchema(DatabaseError& error) override;
    bool CheckSchema(DatabaseError& error) override;
    bool Send(const Unsent& records, DatabaseError& error) override;
    bool Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
               DatabaseError& error) override;
    bool Publish(const std::string& station, const std::string& stateJson,
                 const std::string& started, DatabaseError& error) override;
    bool ReadLine(const std::string& dayStart, const std::string& dayEnd, LineState& state,
                  DatabaseError& error) override;

  private:
    bool Ready(DatabaseError& error);
    bool Fail(const OdbcDiagnostics& diagnostics, DatabaseError& error);
    bool Run(const std::string& sql, const std::vector<OdbcValue>& values,
             std::vector<OdbcRow>* rows, DatabaseError& error);
    // The version in klv_schema; 0 when the table is there without a row, -1 when there is
    // no table.
    bool SchemaVersion(int& version, DatabaseError& error);
    bool InTransaction(const std::function<bool(DatabaseError&)>& work, DatabaseError& error);
    bool SchemaError(int version, DatabaseError& error) const;

    DatabaseAddress address_;
    std::string connectionString_;
    std::unique_ptr<OdbcSession> session_;  // null after the connection was lost
};

DatabaseError MakeError(DatabaseProblem problem, std::string text) {
    DatabaseError error;
    error.problem = problem;
    error.text = std::move(text);
    return error;
}

std::string ProblemText(DatabaseProblem problem, const DatabaseAddress& address,
                        const std::string& detail) {
    const std::string url = ShownDatabaseUrl(address);
    switch (problem) {
        case DatabaseProblem::Unreachable:
            return "the line's database at " + url + " does not answer (" + detail +
                   "): check that its server runs and that the host and port in the URL are "
                   "right; the records wait in the local history until it answers";
        case DatabaseProblem::Refused:
            return "the line's database at " + url + " refused the connection (" + detail +
                   "): check the user, password and database name in the URL (a password "
                   "not in the URL comes from PGPASSWORD or the PostgreSQL password file)";
        case DatabaseProblem::NoDriver:
            return "the PostgreSQL ODBC driver \"" + std::string(kPostgresOdbcDriver) +
                   "\" is not installed (" + detail +
                   "): install the PostgreSQL ODBC driver (Debian: odbc-postgresql; Windows: "
                   "the psqlODBC driver, 64-bit)";
        case DatabaseProblem::SchemaMissing:
            return "the line's database at " + url +
                   " has no klv tables: run klvflash db init --db " + url;
        default:
            return "the line's database at " + url + " failed: " + detail;
    }
}

bool OdbcLineDatabase::Fail(const OdbcDiagnostics& diagnostics, DatabaseError& error) {
    const DatabaseProblem problem = ClassifyDiagnostics(diagnostics);
    if (problem == DatabaseProblem::Unreachable) {
        // The connection is gone; the next call connects again.
        session_.reset();
    }
    error = MakeError(problem, ProblemText(problem, address_, DiagnosticsText(diagnostics)));
    return false;
}

bool OdbcLineDatabase::Ready(DatabaseError& error) {
    if (session_) {
        return true;
    }
    OdbcDiagnostics diagnostics;
    session_ = OdbcSession::Connect(connectionString_, kLoginTimeoutSeconds, diagnostics);
    if (!session_) {
        return Fail(diagnostics, error);
    }
    // Times are written and read as UTC whatever the server's own zone.
    return Run("SET TIME ZONE 'UTC'", {}, nullptr, error);
}

bool OdbcLineDatabase::Run(const std::string& sql, const std::vector<OdbcValue>& values,
                           std::vector<OdbcRow>* rows, DatabaseError& error) {
    OdbcDiagnostics diagnostics;
    if (!session_->Execute(sql, values, rows, diagnostics)) {
        return Fail(diagnostics, error);
    }
    return true;
}

bool OdbcLineDatabase::InTransaction(const std::function<bool(DatabaseError&)>& work,
                                     DatabaseError& error) {
    OdbcDiagnostics diagnostics;
    if (!session_->SetAutocommit(false, diagnostics)) {
        return Fail(diagnostics, error);
    }
    bool done = work(error);
    if (session_) {  // still connected
        OdbcDiagnostics endDiagnostics;
        if (!session_->EndTransaction(done, endDiagnostics)) {
            if (done) {
                done = false;
                Fail(endDiagnostics, error);
            }
        }
        if (session_) {
            OdbcDiagnostics autocommit;
            if (!session_->SetAutocommit(true, autocommit) && done) {
                done = Fail(autocommit, error);
            }
        }
    }
    return done;
}

bool OdbcLineDatabase::SchemaVersion(int& version, DatabaseError& error) {
    std::vector<OdbcRow> rows;
    if (!Run("SELECT count(*)::text FROM information_schema.tables WHERE table_schema = "
             "current_schema() AND table_name = 'klv_schema'",
             {}, &rows, error)) {
        return false;
    }
    if (rows.empty() || !rows[0][0] || *rows[0][0] == "0") {
        version = -1;
        return true;
    }
    if (!Run("SELECT max(version)::text FROM klv_schema", {}, &rows, error)) {
        return false;
    }
    version = !rows.empty() && rows[0][0] ? std::atoi(rows[0][0]->c_str()) : 0;
    return true;
}

bool OdbcLineDatabase::SchemaError(int version, DatabaseError& error) const {
    const std::string url = ShownDatabaseUrl(address_);
    if (version < 0) {
        error = MakeError(DatabaseProblem::SchemaMissing,
                          ProblemText(DatabaseProblem::SchemaMissing, address_, ""));
        return true;
    }
    if (version < kLineSchemaVersion) {
        error = MakeError(DatabaseProblem::SchemaOlder,
                          "the line's database at " + url + " has schema version " +
                              std::to_string(version) + ", older than this klvflash's " +
                              std::to_string(kLineSchemaVersion) + ": run klvflash db init --db " +
                              url + " to bring it up to date");
        return true;
    }
    if (version > kLineSchemaVersion) {
        error = MakeError(
            DatabaseProblem::SchemaNewer,
            "the line's database at " + url + " has schema version " + std::to_string(version) +
                ", made by a newer klvflash (this one "
                "knows version " +
                std::to_string(kLineSchemaVersion) + "): update klvflash on this station");
        return true;
    }
    return false;
}

bool OdbcLineDatabase::InitSchema(DatabaseError& error) {
    if (!Ready(error)) {
        return false;
    }
    return InTransaction(
        [this](DatabaseError& e) {
            // Two stations that run `db init` at once: the second waits for the first and
            // then finds its work done.
            if (!Run("SELECT pg_advisory_xact_lock(7434321)", {}, nullptr, e) ||
                !Run("CREATE TABLE IF NOT EXISTS klv_schema (version int NOT NULL)", {}, nullptr,
                     e)) {
                return false;
            }
            int version = 0;
            if (!SchemaVersion(version, e)) {
                return false;
            }
            if (version > kLineSchemaVersion) {
                SchemaError(version, e);
                return false;
            }
            const auto& steps = Migrations();
            for (int next = std::max(version, 0) + 1; next <= kLineSchemaVersion; ++next) {
                for (const std::string& sql : steps[static_cast<size_t>(next - 1)]) {
                    if (!Run(sql, {}, nullptr, e)) {
                        return false;
                    }
                }
            }
            return Run("DELETE FROM klv_schema", {}, nullptr, e) &&
                   Run("INSERT INTO klv_schema (version) VALUES (?::int)",
                       {std::to_string(kLineSchemaVersion)}, nullptr, e);
        },
        error);
}

bool OdbcLineDatabase::CheckSchema(DatabaseError& error) {
    if (!Ready(error)) {
        return false;
    }
    int version = 0;
    if (!SchemaVersion(version, error)) {
        return false;
    }
    if (SchemaError(version, error)) {
        return false;
    }
    error = DatabaseError();
    return true;
}

bool OdbcLineDatabase::Send(const Unsent& records, DatabaseError& error) {
    if (records.attempts.empty() && records.confirmations.empty()) {
        error = DatabaseError();
        return true;
    }
    if (!Ready(error)) {
        return false;
    }
    return InTransaction(
        [this, &records](DatabaseError& e) {
            for (size_t first = 0; first < records.attempts.size();
                 first += kAttemptsPerStatement) {
                const size_t count =
                    std::min(kAttemptsPerStatement, records.attempts.size() - first);
                if (!Run(kAttemptInsert, {RowsJson(records.attempts, first, count, AttemptRow)},
                         nullptr, e)) {
                    return false;
                }
            }
            for (size_t first = 0; first < records.confirmations.size();
                 first += kConfirmationsPerStatement) {
                const size_t count =
                    std::min(kConfirmationsPerStatement, records.confirmations.size() - first);
                if (!Run(kConfirmationInsert,
                         {RowsJson(records.confirmations, first, count, ConfirmationRow)}, nullptr,
                         e)) {
                    return false;
                }
            }
            return true;
        },
        error);
}

bool OdbcLineDatabase::Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
                             DatabaseError& error) {
    std::string since;
    if (!filter.since.empty()) {
        since = SinceTime(filter.since);
        if (since.empty()) {
            error =
                MakeError(DatabaseProblem::Failed, "the time \"" + filter.since +
                                                       "\" is not a UTC time such as 2026-12-10 or "
                                                       "2026-12-10T14:03:07Z");
            return false;
        }
    }
    if (!Ready(error)) {
        return false;
    }
    std::vector<OdbcValue> values;
    if (filter.serial.empty()) {
        values.insert(values.end(), {OdbcValue(), OdbcValue(), OdbcValue()});
    } else {
        const std::string stored = StoredText(filter.serial);
        values.push_back(stored);
        values.push_back(stored);
        values.push_back(stored != filter.serial ? OdbcValue(LowerHex(filter.serial))
                                                 : OdbcValue());
    }
    values.push_back(since.empty() ? OdbcValue() : OdbcValue(since));
    values.push_back(since.empty() ? OdbcValue() : OdbcValue(since));
    values.push_back(std::string(filter.failedOnly ? "true" : "false"));
    values.push_back(filter.limit > 0 ? OdbcValue(std::to_string(filter.limit)) : OdbcValue());
    std::vector<OdbcRow> rows;
    if (!Run(QueryStatement(), values, &rows, error)) {
        return false;
    }
    entries.clear();
    for (const OdbcRow& row : rows) {
        entries.push_back(EntryFromRow(row));
    }
    error = DatabaseError();
    return true;
}

bool OdbcLineDatabase::Publish(const std::string& station, const std::string& stateJson,
                               const std::string& started, DatabaseError& error) {
    if (!Ready(error)) {
        return false;
    }
    // The database's clock stamps the row: a board on another computer compares it with
    // the same clock, whatever the stations' clocks say.
    if (!Run("INSERT INTO klv_station_live (station, state, started, published) "
             "VALUES (?, ?::jsonb, ?::timestamptz, now()) ON CONFLICT (station) DO UPDATE "
             "SET state = EXCLUDED.state, started = EXCLUDED.started, published = now()",
             {StoredText(station), JsonbText(stateJson),
              started.empty() ? OdbcValue() : OdbcValue(started)},
             nullptr, error)) {
        return false;
    }
    error = DatabaseError();
    return true;
}

bool OdbcLineDatabase::ReadLine(const std::string& dayStart, const std::string& dayEnd,
                                LineState& state, DatabaseError& error) {
    if (!Ready(error)) {
        return false;
    }
    std::vector<OdbcRow> rows;
    if (!Run("SELECT " + TimeColumn("now()"), {}, &rows, error)) {
        return false;
    }
    LineState read;
    read.now = !rows.empty() && rows[0][0] ? *rows[0][0] : std::string();
    if (!Run("SELECT station, state::text, " + TimeColumn("started") + ", " +
                 TimeColumn("published") +
                 ", extract(epoch FROM now() - published)::text FROM klv_station_live "
                 "ORDER BY station",
             {}, &rows, error)) {
        return false;
    }
    for (const OdbcRow& row : rows) {
        RowReader r(row, 0);
        StationLive live;
        live.station = r.Text();
        live.stateJson = r.Text();
        live.started = r.Text();
        live.published = r.Text();
        live.secondsSince = std::atof(r.Text().c_str());
        read.stations.push_back(std::move(live));
    }
    if (!Run(DayStatement(), {dayStart, dayStart, dayEnd}, &rows, error)) {
        return false;
    }
    for (const OdbcRow& row : rows) {
        RowReader r(row, 0);
        const std::string station = r.Text();
        const int code = r.Integer(0);
        const int hour = r.Integer(-1);
        const int64_t n = std::atoll(r.Text().c_str());
        Count(read.byStation[station], code, hour, n);
        Count(read.line, code, hour, n);
    }
    state = std::move(read);
    error = DatabaseError();
    return true;
}

bool Contains(const std::string& text, const char* part) {
    return text.find(part) != std::string::npos;
}

}  // namespace

DatabaseProblem ClassifyDiagnostics(const OdbcDiagnostics& diagnostics) {
    for (const OdbcDiagnostic& d : diagnostics) {
        const std::string& m = d.message;
        // The driver manager found no such driver, or could not load its library.
        if (d.state == "IM002" || d.state == "IM003" || Contains(m, "Can't open lib")) {
            return DatabaseProblem::NoDriver;
        }
        if (d.state == "42P01") {
            return DatabaseProblem::SchemaMissing;
        }
        // The driver reports most connection failures as 08001; the server's message tells
        // a refusal from a server that is not there.
        if (d.state.rfind("28", 0) == 0 || d.state == "3D000" ||
            Contains(m, "no password supplied") || Contains(m, "authentication failed") ||
            Contains(m, "no pg_hba.conf entry") ||
            (Contains(m, "role \"") && Contains(m, "does not exist")) ||
            (Contains(m, "database \"") && Contains(m, "does not exist")) ||
            Contains(m, "permission denied to connect")) {
            return DatabaseProblem::Refused;
        }
    }
    for (const OdbcDiagnostic& d : diagnostics) {
        const std::string& m = d.message;
        if (d.state.rfind("08", 0) == 0 || d.state == "HYT00" || d.state == "HYT01" ||
            d.state == "57P01" || d.state == "57P02" || d.state == "57P03" ||
            Contains(m, "could not connect") || Contains(m, "Connection refused") ||
            Contains(m, "timeout expired") || Contains(m, "No route to host") ||
            Contains(m, "could not translate host name") ||
            Contains(m, "server closed the connection") || Contains(m, "connection to server") ||
            Contains(m, "terminating connection") || Contains(m, "no connection to the server") ||
            Contains(m, "Could not send Query") || Contains(m, "communication error")) {
            return DatabaseProblem::Unreachable;
        }
    }
    return DatabaseProblem::Failed;
}

std::unique_ptr<LineDatabase> ConnectLineDatabase(const DatabaseAddress& address,
                                                  DatabaseError& error) {
    std::string connectionString;
    std::string errorText;
    if (!OdbcConnectionString(address, connectionString, errorText)) {
        error = MakeError(DatabaseProblem::Failed, errorText);
        return nullptr;
    }
    auto database = std::make_unique<OdbcLineDatabase>(address, connectionString, nullptr);
    DatabaseError connectError;
    // Connects now, so that a wrong address is reported by this call.
    if (!database->CheckSchema(connectError) &&
        (connectError.problem == DatabaseProblem::Unreachable ||
         connectError.problem == DatabaseProblem::Refused ||
         connectError.problem == DatabaseProblem::NoDriver ||
         connectError.problem == DatabaseProblem::Failed)) {
        error = connectError;
        return nullptr;
    }
    error = DatabaseError();
    return database;
}

}  // namespace klv::tools
