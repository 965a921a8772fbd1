#include <sqlite3.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/json_forms.h"
#include "tools/records/history_backends.h"
#include "tools/records/log_file.h"

namespace klv::tools {

namespace {

using Json = nlohmann::ordered_json;

// Marks the file as this program's history ("KLVH"), for the check at open.
constexpr int kApplicationId = 0x4B4C5648;

// The schema, one step per version. A file is brought from its version (0: new) to the last
// one by the steps after it, in order, in the transaction that opens it. A step is never
// changed once released: a later change is a step of its own.
struct Migration {
    int version;
    const char* sql;
};

constexpr Migration kMigrations[] = {
    {1, R"sql(
CREATE TABLE meta (
    key TEXT PRIMARY KEY,
    value TEXT
);
CREATE TABLE attempts (
    id TEXT PRIMARY KEY,
    station TEXT,
    operator TEXT,
    tool TEXT,
    started TEXT NOT NULL,
    ended TEXT,
    port TEXT,
    vendor_id INTEGER,
    product_id INTEGER,
    serial TEXT,
    model TEXT,
    versions TEXT,
    package_name TEXT,
    package_sha256 TEXT,
    package_version TEXT,
    package_signer TEXT,
    result_code INTEGER NOT NULL,
    result_text TEXT,
    phases TEXT,
    record TEXT NOT NULL,
    sent TEXT
);
CREATE INDEX attempts_serial ON attempts (serial, started);
CREATE INDEX attempts_started ON attempts (started);
CREATE INDEX attempts_unsent ON attempts (started) WHERE sent IS NULL;
CREATE TABLE confirmations (
    id TEXT PRIMARY KEY,
    attempt_id TEXT NOT NULL,
    station TEXT,
    at TEXT NOT NULL,
    serial TEXT,
    model TEXT,
    versions TEXT,
    changed INTEGER NOT NULL,
    record TEXT NOT NULL,
    sent TEXT
);
CREATE INDEX confirmations_attempt ON confirmations (attempt_id, at);
CREATE INDEX confirmations_unsent ON confirmations (at) WHERE sent IS NULL;
)sql"},
};

constexpr int kSchemaVersion = kMigrations[sizeof kMigrations / sizeof kMigrations[0] - 1].version;

const char* const kInsertAttempt = R"sql(
INSERT OR IGNORE INTO attempts (id, station, operator, tool, started, ended, port, vendor_id,
    product_id, serial, model, versions, package_name, package_sha256, package_version,
    package_signer, result_code, result_text, phases, record)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)
)sql";

const char* const kInsertConfirmation = R"sql(
INSERT OR IGNORE INTO confirmations (id, attempt_id, station, at, serial, model, versions,
    changed, record)
VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9)
)sql";

std::string VersionsJson(const std::vector<std::string>& versions) {
    Json texts = Json::array();
    for (const std::string& entry : versions) {
        texts.push_back(JsonText(entry));
    }
    return texts.dump(-1, ' ', false, Json::error_handler_t::replace);
}

std::string PhasesJson(const std::vector<std::pair<std::string, double>>& phases) {
    Json json = Json::object();
    for (const auto& [name, seconds] : phases) {
        json[JsonText(name)] = seconds;
    }
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Texts are bound with their length: every byte is stored as given, NUL and all.
void BindText(sqlite3_stmt* statement, int index, const std::string& text) {
    sqlite3_bind_text(statement, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void BindTextOrNull(sqlite3_stmt* statement, int index, const std::string& text) {
    if (text.empty()) {
        sqlite3_bind_null(statement, index);
    } else {
        BindText(statement, index, text);
    }
}

std::string ColumnText(sqlite3_stmt* statement, int column) {
    const auto* text = static_cast<const char*>(sqlite3_column_blob(statement, column));
    const int size = sqlite3_column_bytes(statement, column);
    return text == nullptr ? std::string() : std::string(text, static_cast<size_t>(size));
}

class Statement {
  public:
    Statement(sqlite3* db, const std::string& sql) {
        code = sqlite3_prepare_v2(db, sql.c_str(), -1, &handle, nullptr);
    }
    ~Statement() { sqlite3_finalize(handle); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    sqlite3_stmt* handle = nullptr;
    int code = SQLITE_OK;
};

class SqliteHistory final : public History {
  public:
    SqliteHistory(std::string path, int busyTimeoutMs)
        : path_(std::move(path)), busyTimeoutMs_(busyTimeoutMs) {}
    ~SqliteHistory() override {
        sqlite3_finalize(insertAttempt_);
        sqlite3_finalize(insertConfirmation_);
        sqlite3_close_v2(db_);
    }
    SqliteHistory(const SqliteHistory&) = delete;
    SqliteHistory& operator=(const SqliteHistory&) = delete;

    bool Open(const SqliteHistoryOptions& options, std::string& errorText);

    bool Append(const AttemptRecord& record, std::string& errorText) override {
        const std::lock_guard<std::mutex> hold(lock_);
        return StillThere(errorText) && InsertAttempt(record, errorText);
    }
    bool AppendMany(const std::vector<AttemptRecord>& records, std::string& errorText);
    bool AppendConfirmation(const Confirmation& confirmation, std::string& errorText) override;
    bool Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
               std::string& errorText) override;
    bool TakeUnsent(int limit, Unsent& unsent, std::string& errorText) override;
    bool MarkSent(const std::vector<std::string>& attemptIds,
                  const std::vector<std::string>& confirmationIds, std::string& errorText) override;
    int64_t CountUnsent() override;
    std::string Description() const override { return "SQLite database " + path_; }

  private:
    bool InsertAttempt(const AttemptRecord& record, std::string& errorText);
    // Whether the file at path_ is still the one opened: SQLite would go on writing to a
    // file that was removed, and the records would be gone with it.
    bool StillThere(std::string& errorText) const {
        std::string why;
        if (FileStillAt(path_, identity_, why)) {
            return true;
        }
        errorText =
            "The history " + path_ + " cannot be written: " + why + ". " + WritableHistoryAdvice();
        return false;
    }
    // Runs sql (statements without results); false, with the message, when it fails.
    bool Run(const char* sql, std::string& errorText);
    // Ends the transaction that failed with errorText set.
    bool RollBack();
    // What a failed call with this result code means to the user, and what to do.
    std::string Failure(int code) const;

    const std::string path_;
    const int busyTimeoutMs_;
    std::mutex lock_;
    sqlite3* db_ = nullptr;
    sqlite3_stmt* insertAttempt_ = nullptr;
    sqlite3_stmt* insertConfirmation_ = nullptr;
    std::string identity_;  // of the file as opened
};

std::string SqliteHistory::Failure(int code) const {
    std::string detail = db_ != nullptr ? sqlite3_errmsg(db_) : sqlite3_errstr(code);
    const int systemError = db_ != nullptr ? sqlite3_system_errno(db_) : 0;
    if (systemError != 0) {
        detail += std::string(" (") + std::strerror(systemError) + ")";
    }
    const int primary = code & 0xFF;
    if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
        return "The history " + path_ + " is locked by another program (still busy after " +
               std::to_string(busyTimeoutMs_) +
               " ms). Close the program that holds it (two klvflash on one history are "
               "fine), or give another file with --history FILE, or --no-history.";
    }
    if (primary == SQLITE_FULL || (primary == SQLITE_IOERR && systemError == ENOSPC)) {
        return "The disk of the history " + path_ + " is full (" + detail +
               "). Make room on it, or give a file on another disk with --history FILE, or "
               "--no-history.";
    }
    if (primary == SQLITE_NOTADB || primary == SQLITE_CORRUPT || primary == SQLITE_FORMAT) {
        return "The history " + path_ + " is damaged or not a klvflash history (" + detail +
               "); move it aside (a new history is started in its place), or give another file "
               "with --history FILE.";
    }
    if (primary == SQLITE_READONLY || primary == SQLITE_CANTOPEN || primary == SQLITE_PERM ||
        primary == SQLITE_AUTH ||
        (primary == SQLITE_IOERR &&
         (systemError == EROFS || systemError == EACCES || systemError == EPERM))) {
        return "The history " + path_ + " cannot be written: " + detail + ". " +
               WritableHistoryAdvice();
    }
    return "The history " + path_ + " failed: " + detail + ".";
}

bool SqliteHistory::Run(const char* sql, std::string& errorText) {
    const int code = sqlite3_exec(db_, sql, nullptr, nullptr, nullptr);
    if (code != SQLITE_OK) {
        errorText = Failure(code);
        return false;
    }
    return true;
}

bool SqliteHistory::RollBack() {
    if (sqlite3_get_autocommit(db_) == 0) {
        sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    return false;
}

bool SqliteHistory::Open(const SqliteHistoryOptions& options, std::string& errorText) {
    int code =
        sqlite3_open_v2(path_.c_str(), &db_,
                        SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX, nullptr);
    if (code != SQLITE_OK) {
        errorText = Failure(code);
        return false;
    }
    sqlite3_extended_result_codes(db_, 1);
    sqlite3_busy_timeout(db_, busyTimeoutMs_);
    if (sqlite3_db_readonly(db_, "main") == 1) {
        errorText = "The history " + path_ + " cannot be written: the file is read-only. " +
                    WritableHistoryAdvice();
        return false;
    }
    // The write-ahead log lets two stations on one PC share the file and keeps a record
    // whole through a power loss; FULL pushes every transaction to the disk when it ends.
    {
        Statement mode(db_, "PRAGMA journal_mode=WAL");
        code = mode.code == SQLITE_OK ? sqlite3_step(mode.handle) : mode.code;
        if (code != SQLITE_ROW) {
            errorText = Failure(code);
            return false;
        }
        const std::string journal = ColumnText(mode.handle, 0);
        if (journal != "wal") {
            errorText = "The history " + path_ +
                        " cannot be written: its folder does not allow the write-ahead log "
                        "(journal mode " +
                        journal + "). " + WritableHistoryAdvice();
            return false;
        }
    }
    if (!Run("PRAGMA synchronous=FULL", errorText)) {
        return false;
    }
    if (options.maxPageCount > 0) {
        const std::string limit = "PRAGMA max_page_count=" + std::to_string(options.maxPageCount);
        if (!Run(limit.c_str(), errorText)) {
            return false;
        }
    }
    // A write at once, so that a file that cannot be written is found before any instrument
    // is touched.
    if (!Run("BEGIN IMMEDIATE", errorText)) {
        return false;
    }
    int version = 0;
    int applicationId = 0;
    int objects = 0;
    {
        Statement read(db_,
                       "SELECT (SELECT user_version FROM pragma_user_version), "
                       "(SELECT application_id FROM pragma_application_id), "
                       "(SELECT count(*) FROM sqlite_master)");
        code = read.code == SQLITE_OK ? sqlite3_step(read.handle) : read.code;
        if (code != SQLITE_ROW) {
            errorText = Failure(code);
            return RollBack();
        }
        version = sqlite3_column_int(read.handle, 0);
        applicationId = sqlite3_column_int(read.handle, 1);
        objects = sqlite3_column_int(read.handle, 2);
    }
    if ((version == 0 && objects > 0) || (version > 0 && applicationId != kApplicationId)) {
        errorText = "The history " + path_ +
                    " is damaged or not a klvflash history (a database of another program); "
                    "move it aside, or give another file with --history FILE.";
        return RollBack();
    }
    if (version > kSchemaVersion) {
        errorText = "The history " + path_ + " was written by a newer klvflash (its version " +
                    std::to_string(version) + "; this klvflash knows up to " +
                    std::to_string(kSchemaVersion) +
                    "). Update klvflash, or give another file with --history FILE.";
        return RollBack();
    }
    for (const Migration& step : kMigrations) {
        if (step.version <= version) {
            continue;
        }
        const std::string setVersion = "PRAGMA user_version=" + std::to_string(step.version);
        if (!Run(step.sql, errorText) || !Run(setVersion.c_str(), errorText)) {
            return RollBack();
        }
        version = step.version;
    }
    const std::string setId = "PRAGMA application_id=" + std::to_string(kApplicationId);
    // The time of the last open: the write that shows the file can be written.
    if (!Run(setId.c_str(), errorText) ||
        !Run("INSERT OR REPLACE INTO meta (key, value) VALUES ('opened', "
             "strftime('%Y-%m-%dT%H:%M:%fZ', 'now'))",
             errorText) ||
        !Run("COMMIT", errorText)) {
        return RollBack();
    }
    code = sqlite3_prepare_v2(db_, kInsertAttempt, -1, &insertAttempt_, nullptr);
    if (code == SQLITE_OK) {
        code = sqlite3_prepare_v2(db_, kInsertConfirmation, -1, &insertConfirmation_, nullptr);
    }
    if (code != SQLITE_OK) {
        errorText = Failure(code);
        return false;
    }
    identity_ = FileIdentityOfPath(path_);
    return true;
}

bool SqliteHistory::InsertAttempt(const AttemptRecord& r, std::string& errorText) {
    sqlite3_stmt* s = insertAttempt_;
    BindText(s, 1, r.id);
    BindText(s, 2, r.station);
    BindText(s, 3, r.operatorName);
    BindText(s, 4, r.tool);
    BindText(s, 5, r.started);
    BindTextOrNull(s, 6, r.ended);
    BindText(s, 7, r.port);
    if (r.vendorId >= 0 && r.productId >= 0) {
        sqlite3_bind_int(s, 8, r.vendorId);
        sqlite3_bind_int(s, 9, r.productId);
    }
    BindTextOrNull(s, 10, r.serial);
    BindTextOrNull(s, 11, r.model);
    BindText(s, 12, VersionsJson(r.versions));
    BindText(s, 13, r.packageName);
    BindText(s, 14, r.packageSha256);
    BindTextOrNull(s, 15, r.packageVersion);
    if (r.packageSigner) {
        BindText(s, 16, *r.packageSigner);
    }
    sqlite3_bind_int(s, 17, r.resultCode);
    BindText(s, 18, r.resultText);
    BindText(s, 19, PhasesJson(r.phaseSeconds));
    BindText(s, 20, AttemptRecordJson(r));
    const int code = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (code != SQLITE_DONE) {
        errorText = Failure(code);
        return false;
    }
    return true;
}

bool SqliteHistory::AppendMany(const std::vector<AttemptRecord>& records, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!StillThere(errorText) || !Run("BEGIN IMMEDIATE", errorText)) {
        return false;
    }
    for (const AttemptRecord& record : records) {
        if (!InsertAttempt(record, errorText)) {
            return RollBack();
        }
    }
    return Run("COMMIT", errorText) || RollBack();
}

bool SqliteHistory::AppendConfirmation(const Confirmation& c, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!StillThere(errorText)) {
        return false;
    }
    sqlite3_stmt* s = insertConfirmation_;
    BindText(s, 1, c.id);
    BindText(s, 2, c.attemptId);
    BindText(s, 3, c.station);
    BindText(s, 4, c.at);
    BindTextOrNull(s, 5, c.serial);
    BindTextOrNull(s, 6, c.model);
    BindText(s, 7, VersionsJson(c.versions));
    sqlite3_bind_int(s, 8, c.changed ? 1 : 0);
    BindText(s, 9, ConfirmationJson(c));
    const int code = sqlite3_step(s);
    sqlite3_reset(s);
    sqlite3_clear_bindings(s);
    if (code != SQLITE_DONE) {
        errorText = Failure(code);
        return false;
    }
    return true;
}

bool SqliteHistory::Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
                          std::string& errorText) {
    std::string since;
    if (!filter.since.empty() && !SinceKey(filter.since, since, errorText)) {
        return false;
    }
    // Only the conditions asked for, so that the planner sees which index serves them.
    std::string sql =
        "SELECT a.record, (SELECT c.record FROM confirmations c WHERE c.attempt_id = a.id "
        "ORDER BY c.at DESC, c.rowid DESC LIMIT 1) FROM attempts a WHERE 1";
    if (!filter.serial.empty()) {
        sql += " AND a.serial = :serial";
    }
    if (!since.empty()) {
        sql += " AND a.started >= :since";
    }
    if (filter.failedOnly) {
        sql += " AND a.result_code <> 0";
    }
    sql += " ORDER BY a.started DESC, a.rowid DESC LIMIT :limit";
    const std::lock_guard<std::mutex> hold(lock_);
    Statement query(db_, sql);
    if (query.code != SQLITE_OK) {
        errorText = Failure(query.code);
        return false;
    }
    sqlite3_stmt* s = query.handle;
    if (!filter.serial.empty()) {
        BindText(s, sqlite3_bind_parameter_index(s, ":serial"), filter.serial);
    }
    if (!since.empty()) {
        BindText(s, sqlite3_bind_parameter_index(s, ":since"), since);
    }
    sqlite3_bind_int(s, sqlite3_bind_parameter_index(s, ":limit"),
                     filter.limit > 0 ? filter.limit : -1);
    std::vector<HistoryEntry> found;
    int code = SQLITE_OK;
    while ((code = sqlite3_step(s)) == SQLITE_ROW) {
        HistoryEntry entry;
        std::string why;
        if (!AttemptRecordFromJson(ColumnText(s, 0), entry.attempt, why)) {
            errorText = "The history " + path_ +
                        " is damaged (a record in it is not readable: " + why +
                        "); move it aside, or give another file with --history FILE.";
            return false;
        }
        if (sqlite3_column_type(s, 1) != SQLITE_NULL) {
            Confirmation confirmation;
            if (!ConfirmationFromJson(ColumnText(s, 1), confirmation, why)) {
                errorText = "The history " + path_ +
                            " is damaged (a confirmation in it is not readable: " + why +
                            "); move it aside, or give another file with --history FILE.";
                return false;
            }
            entry.confirmation = std::move(confirmation);
        }
        found.push_back(std::move(entry));
    }
    if (code != SQLITE_DONE) {
        errorText = Failure(code);
        return false;
    }
    entries = std::move(found);
    return true;
}

bool SqliteHistory::TakeUnsent(int limit, Unsent& unsent, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    Unsent taken;
    // One read transaction: both lists from the same state of the file.
    if (!Run("BEGIN", errorText)) {
        return false;
    }
    const char* const queries[] = {
        "SELECT record FROM attempts WHERE sent IS NULL ORDER BY started, rowid LIMIT ?1",
        "SELECT record FROM confirmations WHERE sent IS NULL ORDER BY at, rowid LIMIT ?1"};
    for (int kind = 0; kind < 2; ++kind) {
        Statement query(db_, queries[kind]);
        if (query.code != SQLITE_OK) {
            errorText = Failure(query.code);
            return RollBack();
        }
        sqlite3_bind_int(query.handle, 1, limit > 0 ? limit : -1);
        int code = SQLITE_OK;
        while ((code = sqlite3_step(query.handle)) == SQLITE_ROW) {
            std::string why;
            const std::string text = ColumnText(query.handle, 0);
            bool read = false;
            if (kind == 0) {
                taken.attempts.emplace_back();
                read = AttemptRecordFromJson(text, taken.attempts.back(), why);
            } else {
                taken.confirmations.emplace_back();
                read = ConfirmationFromJson(text, taken.confirmations.back(), why);
            }
            if (!read) {
                errorText = "The history " + path_ +
                            " is damaged (a record in it is not readable: " + why +
                            "); move it aside, or give another file with --history FILE.";
                return RollBack();
            }
        }
        if (code != SQLITE_DONE) {
            errorText = Failure(code);
            return RollBack();
        }
    }
    if (!Run("COMMIT", errorText)) {
        return RollBack();
    }
    unsent = std::move(taken);
    return true;
}

bool SqliteHistory::MarkSent(const std::vector<std::string>& attemptIds,
                             const std::vector<std::string>& confirmationIds,
                             std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (attemptIds.empty() && confirmationIds.empty()) {
        return true;
    }
    if (!Run("BEGIN IMMEDIATE", errorText)) {
        return false;
    }
    const std::string now = UtcTimestamp();
    const char* const updates[] = {
        "UPDATE attempts SET sent = ?2 WHERE id = ?1 AND sent IS NULL",
        "UPDATE confirmations SET sent = ?2 WHERE id = ?1 AND sent IS NULL"};
    for (int kind = 0; kind < 2; ++kind) {
        Statement update(db_, updates[kind]);
        if (update.code != SQLITE_OK) {
            errorText = Failure(update.code);
            return RollBack();
        }
        for (const std::string& id : kind == 0 ? attemptIds : confirmationIds) {
            BindText(update.handle, 1, id);
            BindText(update.handle, 2, now);
            const int code = sqlite3_step(update.handle);
            sqlite3_reset(update.handle);
            if (code != SQLITE_DONE) {
                errorText = Failure(code);
                return RollBack();
            }
        }
    }
    return Run("COMMIT", errorText) || RollBack();
}

int64_t SqliteHistory::CountUnsent() {
    const std::lock_guard<std::mutex> hold(lock_);
    Statement count(db_,
                    "SELECT (SELECT count(*) FROM attempts WHERE sent IS NULL) + "
                    "(SELECT count(*) FROM confirmations WHERE sent IS NULL)");
    if (count.code != SQLITE_OK || sqlite3_step(count.handle) != SQLITE_ROW) {
        return -1;
    }
    return sqlite3_column_int64(count.handle, 0);
}

}  // namespace

std::unique_ptr<History> OpenSqliteHistory(const std::string& path,
                                           const SqliteHistoryOptions& options,
                                           std::string& errorText) {
    if (!MakeHistoryFolder(path, errorText)) {
        return nullptr;
    }
    auto history = std::make_unique<SqliteHistory>(path, options.busyTimeoutMs);
    if (!history->Open(options, errorText)) {
        return nullptr;
    }
    return history;
}

bool AppendAttempts(History& history, const std::vector<AttemptRecord>& records,
                    std::string& errorText) {
    auto* sqlite = dynamic_cast<SqliteHistory*>(&history);
    if (sqlite == nullptr) {
        errorText = history.Description() + " takes its records one by one";
        return false;
    }
    return sqlite->AppendMany(records, errorText);
}

}  // namespace klv::tools
