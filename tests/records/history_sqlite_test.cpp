// The SQLite history against the engine itself: its schema and settings as another program
// sees them, another program holding the file, files cut short or from a newer klvflash, a
// full disk.

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "tests/records/history_fixture.h"

namespace klv::tools::testing {

namespace {

// A connection of another program to the history's file.
class OtherProgram {
  public:
    // A separate connection from the one the history holds; EXPECT is used because a constructor
    // cannot return early from the test.
    explicit OtherProgram(const std::string& path) {
        EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    }
    // Closing a null handle is harmless, so this runs even when the open failed.
    ~OtherProgram() { sqlite3_close(db); }
    OtherProgram(const OtherProgram&) = delete;
    OtherProgram& operator=(const OtherProgram&) = delete;

    int Run(const std::string& sql) {
        return sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
    }
    // The first row's column of what sql gives.
    std::string Text(const std::string& sql, int column = 0) {
        // The markers are distinct outcomes: "(error)" when prepare or step fails, "(none)" when
        // there are no rows, and "(null)" for a NULL column. Finalize accepts a null statement, so
        // it is called on every path.
        sqlite3_stmt* statement = nullptr;
        std::string text = "(error)";
        if (sqlite3_prepare_v2(db, sql.c_str(), -1, &statement, nullptr) == SQLITE_OK) {
            const int code = sqlite3_step(statement);
            if (code == SQLITE_ROW) {
                const auto* value = sqlite3_column_text(statement, column);
                text = value == nullptr ? "(null)" : reinterpret_cast<const char*>(value);
            } else if (code == SQLITE_DONE) {
                text = "(none)";
            }
        }
        sqlite3_finalize(statement);
        return text;
    }

    sqlite3* db = nullptr;
};

std::unique_ptr<History> OpenWith(const std::string& path, std::string& errorText,
                                  int busyTimeoutMs = 2000, int64_t maxPageCount = 0) {
    SqliteHistoryOptions options;
    options.busyTimeoutMs = busyTimeoutMs;
    options.maxPageCount = maxPageCount;
    return OpenSqliteHistory(path, options, errorText);
}

// folder is declared before path, so it is constructed first and path can be built from it.
class SqliteHistoryTest : public ::testing::Test {
  protected:
    TempFolder folder;
    const std::string path = folder.File("history.sqlite3");
};

TEST_F(SqliteHistoryTest, KeepsTypedColumnsAndSettingsOtherProgramsCanRead) {
    std::string errorText;
    auto history = OpenWith(path, errorText);
    ASSERT_NE(history, nullptr) << errorText;
    EXPECT_EQ(history->Description(), "SQLite database " + path);
    AttemptRecord record = MakeAttempt("a1", "SN-7", "2026-12-10T10:00:00.000Z", 4);
    ASSERT_TRUE(history->Append(record, errorText)) << errorText;
    ASSERT_TRUE(history->AppendConfirmation(
        MakeConfirmation("c1", "a1", "2026-12-10T10:01:00.000Z"), errorText));
    OtherProgram other(path);
    EXPECT_EQ(other.Text("PRAGMA journal_mode"), "wal");
    EXPECT_EQ(other.Text("PRAGMA user_version"), "1");
    // 0x1234 appears as 4660, versions is stored as a JSON array, and a NULL sent column shows as
    // "unsent".
    EXPECT_EQ(other.Text("SELECT serial || '|' || result_code || '|' || vendor_id || '|' || "
                         "model || '|' || versions || '|' || package_signer || '|' || "
                         "ifnull(sent, 'unsent') FROM attempts"),
              "SN-7|4|4660|00A1|[\"1.0.0\",\"boot 2\"]|ab12cd|unsent");
    EXPECT_EQ(other.Text("SELECT phases FROM attempts"), "{\"connect\":0.5,\"transfer\":12.25}");
    EXPECT_EQ(other.Text("SELECT attempt_id || '|' || changed FROM confirmations"), "a1|1");
    // Only the attempt was marked, so its sent column is set while the confirmation's stays NULL.
    ASSERT_TRUE(history->MarkSent({"a1"}, {}, errorText)) << errorText;
    EXPECT_EQ(other.Text("SELECT sent IS NOT NULL FROM attempts"), "1");
    EXPECT_EQ(other.Text("SELECT sent IS NULL FROM confirmations"), "1");
    // The lists of the history and of the outbox come from indexes, not from the whole table.
    EXPECT_NE(other
                  .Text("EXPLAIN QUERY PLAN SELECT record FROM attempts WHERE serial = 'x' "
                        "ORDER BY started DESC",
                        3)
                  .find("attempts_serial"),
              std::string::npos);
    EXPECT_NE(other.Text("EXPLAIN QUERY PLAN SELECT count(*) FROM attempts WHERE sent IS NULL", 3)
                  .find("attempts_unsent"),
              std::string::npos);
}

TEST_F(SqliteHistoryTest, ReportsAFileLockedByAnotherProgramAfterItsTimeout) {
    std::string errorText;
    auto history = OpenWith(path, errorText, 300);
    ASSERT_NE(history, nullptr) << errorText;
    OtherProgram other(path);
    // BEGIN EXCLUSIVE holds the lock until COMMIT, so every access through the history must wait
    // out its busy timeout.
    ASSERT_EQ(other.Run("BEGIN EXCLUSIVE"), SQLITE_OK);

    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(history->Append(MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z"), errorText));
    const auto waited = std::chrono::steady_clock::now() - before;
    // The check asks for at least 250 ms, a little under the 300 ms timeout, so it shows the
    // Append waited rather than failing at once.
    EXPECT_GE(waited, std::chrono::milliseconds(250));
    EXPECT_NE(errorText.find(path + " is locked by another program"), std::string::npos)
        << errorText;
    // Opened while it is held: refused at once, before any instrument is touched.
    EXPECT_EQ(OpenWith(path, errorText, 300), nullptr);
    EXPECT_NE(errorText.find("locked by another program"), std::string::npos) << errorText;

    // The other program's write ends within the timeout: the record waits for it and is stored.
    std::thread release([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        other.Run("COMMIT");
    });
    auto patient = OpenWith(path, errorText, 3000);
    release.join();
    ASSERT_NE(patient, nullptr) << errorText;
    // With the lock gone, the first history, which had failed earlier, can now store the record.
    EXPECT_TRUE(history->Append(MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z"), errorText))
        << errorText;
}

TEST_F(SqliteHistoryTest, RefusesAFileCutShort) {
    {
        std::string errorText;
        auto history = OpenWith(path, errorText);
        ASSERT_NE(history, nullptr) << errorText;
        std::vector<AttemptRecord> records;
        // Serials cycle through 97 values, S0 to S96, across 3000 records, making a file of many
        // pages. The block closes the history before the file is copied.
        for (int i = 0; i < 3000; ++i) {
            char id[32];
            char serial[32];
            std::snprintf(id, sizeof id, "id-%d", i);
            std::snprintf(serial, sizeof serial, "S%d", i % 97);
            records.push_back(MakeAttempt(id, serial, "2026-12-10T10:00:00.000Z"));
        }
        ASSERT_TRUE(AppendAttempts(*history, records, errorText)) << errorText;
    }
    const auto size = std::filesystem::file_size(path);
    // uintmax_t{40} gives the list one type, the same as file_size's result. Forty bytes keeps
    // less than SQLite's 100-byte file header.
    for (const auto keep : {size / 2, size - 4096, uintmax_t{40}}) {
        const std::string cut = folder.File("cut-" + std::to_string(keep));
        std::filesystem::copy_file(path, cut);
        std::filesystem::resize_file(cut, keep);
        std::string errorText;
        EXPECT_EQ(OpenWith(cut, errorText), nullptr) << keep;
        EXPECT_NE(errorText.find(cut + " is damaged or not a klvflash history"), std::string::npos)
            << keep << ": " << errorText;
    }
}

// The inner block closes the other connection before the history tries the file.
TEST_F(SqliteHistoryTest, RefusesTheDatabaseOfAnotherProgram) {
    {
        OtherProgram other(path);
        ASSERT_EQ(other.Run("CREATE TABLE customers (name TEXT)"), SQLITE_OK);
    }
    std::string errorText;
    EXPECT_EQ(OpenWith(path, errorText), nullptr);
    EXPECT_NE(errorText.find("not a klvflash history"), std::string::npos) << errorText;
    OtherProgram other(path);
    // One entry in sqlite_master shows the history added no tables to the foreign file.
    EXPECT_EQ(other.Text("SELECT count(*) FROM sqlite_master"), "1");  // left as it was
}

TEST_F(SqliteHistoryTest, RefusesAHistoryOfANewerKlvflash) {
    {
        std::string errorText;
        auto history = OpenWith(path, errorText);
        ASSERT_NE(history, nullptr) << errorText;
        ASSERT_TRUE(
            history->Append(MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z"), errorText));
    }
    {
        OtherProgram newer(path);
        // The history itself writes version 1, so 2 stands for a file from a later build.
        ASSERT_EQ(newer.Run("PRAGMA user_version=2"), SQLITE_OK);
    }
    std::string errorText;
    EXPECT_EQ(OpenWith(path, errorText), nullptr);
    EXPECT_NE(errorText.find("newer klvflash"), std::string::npos) << errorText;
    EXPECT_NE(errorText.find("Update klvflash"), std::string::npos) << errorText;
    OtherProgram other(path);
    EXPECT_EQ(other.Text("PRAGMA user_version"), "2");
    // The refusal leaves the version and the stored record untouched.
    EXPECT_EQ(other.Text("SELECT count(*) FROM attempts"), "1");
}

TEST_F(SqliteHistoryTest, ReportsAFullDiskAndKeepsWhatItHad) {
    std::string errorText;
    // maxPageCount 40 caps the database so that it fills quickly; the 500-character result texts
    // make each record large.
    auto history = OpenWith(path, errorText, 2000, 40);
    ASSERT_NE(history, nullptr) << errorText;
    int stored = 0;
    // 10000 only bounds the loop; the test requires an Append to fail before that.
    for (; stored < 10000; ++stored) {
        AttemptRecord record =
            MakeAttempt("id-" + std::to_string(stored), "S1", "2026-12-10T10:00:00.000Z");
        record.resultText = std::string(500, 'x');
        if (!history->Append(record, errorText)) {
            break;
        }
    }
    ASSERT_LT(stored, 10000);
    EXPECT_GT(stored, 0);
    EXPECT_NE(errorText.find("The disk of the history " + path + " is full"), std::string::npos)
        << errorText;
    std::vector<HistoryEntry> entries;
    ASSERT_TRUE(history->Query(HistoryFilter(), entries, errorText)) << errorText;
    // Query returns exactly the count stored before the failure, so the failed Append left no
    // partial record behind.
    EXPECT_EQ(entries.size(), static_cast<size_t>(stored));
}

}  // namespace

}  // namespace klv::tools::testing
