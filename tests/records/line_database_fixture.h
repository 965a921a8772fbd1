/*
 * Supports the line database tests. It reads the test server's address from the environment,
 * builds attempts and confirmations with every field set, and compares them field by field. The
 * fixture's SetUp connects a separate ODBC admin session and drops the klv tables, so each test
 * starts from an empty database. Connect opens the code under test without a schema, and Ready
 * also calls InitSchema. Sql lets a test read or change the tables directly beside the code under
 * test.
 */
#pragma once
// The line database's tests against a real PostgreSQL: ctest starts one for the test
// program (tests/support/klvtest/postgres.py) and names it in KLV_TEST_PG_URL; without it
// the tests that need it are skipped. Each test starts from a database without the klv
// tables.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tools/records/line_database.h"
#include "tools/records/line_database_odbc.h"
#include "tools/records/odbc_session.h"

namespace klv::tools {

// An unset variable and an empty one both give an empty string, and SetUp skips the test in either
// case.
inline std::string Env(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr ? value : "";
}

inline AttemptRecord FullRecord(const std::string& serial, const std::string& started, int result) {
    AttemptRecord r;
    r.id = NewUuid();
    r.station = "bench-3";
    r.operatorName = "maria";
    r.tool = "klvflash 1.0.0 (linux)";
    r.started = started;
    r.ended = "2026-12-10T14:05:01.125Z";
    r.port = "/dev/ttyUSB0";
    r.vendorId = 0x0ABC;
    r.productId = 0x1234;
    r.serial = serial;
    r.model = "4B4C5632";
    r.versions = {"BOOT 1.02", "APP 3.4.5"};
    r.versionsNotKept = 2;
    r.packageName = "klv-r20p-3.5.0.klvpkg";
    r.packageSha256 = std::string(64, 'a');
    r.packageVersion = "3.5.0";
    r.packageSigner = "SHA256:abcdef";
    r.resultCode = result;
    r.resultText = result == 0 ? "completed" : "the instrument did not answer";
    r.phaseSeconds = {{"connect", 1.25}, {"image 2", 12.5}, {"image 1", 61.0625}, {"finish", 10}};
    return r;
}

// The station, serial and model come from the attempt, and attemptId links back to it. The
// versions differ from the attempt's (APP 3.5.0 against 3.4.5), and versionsNotKept is 1.
inline Confirmation ConfirmationOf(const AttemptRecord& r, const std::string& at, bool changed) {
    Confirmation c;
    c.id = NewUuid();
    c.attemptId = r.id;
    c.station = r.station;
    c.at = at;
    c.serial = r.serial;
    c.model = r.model;
    c.versions = {"BOOT 1.02", "APP 3.5.0"};
    c.versionsNotKept = 1;
    c.changed = changed;
    return c;
}

// Comparing field by field makes a failure name the exact field that differs. The checks are
// non-fatal, so every mismatch is reported.
inline void ExpectSameAttempt(const AttemptRecord& a, const AttemptRecord& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.operatorName, b.operatorName);
    EXPECT_EQ(a.tool, b.tool);
    EXPECT_EQ(a.started, b.started);
    EXPECT_EQ(a.ended, b.ended);
    EXPECT_EQ(a.port, b.port);
    EXPECT_EQ(a.vendorId, b.vendorId);
    EXPECT_EQ(a.productId, b.productId);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.versions, b.versions);
    EXPECT_EQ(a.versionsNotKept, b.versionsNotKept);
    EXPECT_EQ(a.packageName, b.packageName);
    EXPECT_EQ(a.packageSha256, b.packageSha256);
    EXPECT_EQ(a.packageVersion, b.packageVersion);
    EXPECT_EQ(a.packageSigner, b.packageSigner);
    EXPECT_EQ(a.resultCode, b.resultCode);
    EXPECT_EQ(a.resultText, b.resultText);
    EXPECT_EQ(a.phaseSeconds, b.phaseSeconds);
}

inline void ExpectSameConfirmation(const Confirmation& a, const Confirmation& b) {
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.attemptId, b.attemptId);
    EXPECT_EQ(a.station, b.station);
    EXPECT_EQ(a.at, b.at);
    EXPECT_EQ(a.serial, b.serial);
    EXPECT_EQ(a.model, b.model);
    EXPECT_EQ(a.versions, b.versions);
    EXPECT_EQ(a.versionsNotKept, b.versionsNotKept);
    EXPECT_EQ(a.changed, b.changed);
}

class LineDatabaseTest : public ::testing::Test {
  protected:
    // GTEST_SKIP here stops the test before its body runs. The drop removes the klv tables,
    // including the schema table, so every test starts without them.
    void SetUp() override {
        url_ = Env("KLV_TEST_PG_URL");
        if (url_.empty()) {
            GTEST_SKIP() << "no test server (KLV_TEST_PG_URL); ctest starts one";
        }
        std::string errorText;
        ASSERT_TRUE(ParseDatabaseUrl(url_, address_, errorText)) << errorText;
        std::string connection;
        ASSERT_TRUE(OdbcConnectionString(address_, connection, errorText));
        OdbcDiagnostics diagnostics;
        admin_ = OdbcSession::Connect(connection, 5, diagnostics);
        ASSERT_NE(admin_, nullptr) << DiagnosticsText(diagnostics);
        Sql("DROP TABLE IF EXISTS klv_confirmation, klv_attempt, klv_schema, klv_station_live");
    }

    // Runs SQL beside the code under test; the first column of the first row.
    std::string Sql(const std::string& sql, const std::vector<OdbcValue>& values = {}) {
        std::vector<OdbcRow> rows;
        OdbcDiagnostics diagnostics;
        EXPECT_TRUE(admin_->Execute(sql, values, &rows, diagnostics))
            << sql << ": " << DiagnosticsText(diagnostics);
        // The result is empty when there are no rows, no columns, or a null first value, so a null
        // and an empty text look the same.
        return !rows.empty() && !rows[0].empty() && rows[0][0] ? *rows[0][0] : std::string();
    }

    // Opens the code under test without creating tables. On failure it records a non-fatal error
    // and returns null.
    std::unique_ptr<LineDatabase> Connect() {
        DatabaseError error;
        auto database = ConnectLineDatabase(address_, error);
        EXPECT_NE(database, nullptr) << error.text;
        return database;
    }

    // If the connection fails, the && skips InitSchema and the check fails. The returned pointer
    // may then be null, so callers must check it.
    std::unique_ptr<LineDatabase> Ready() {
        auto database = Connect();
        DatabaseError error;
        EXPECT_TRUE(database && database->InitSchema(error)) << error.text;
        return database;
    }

    // With the default filter, this returns every entry.
    std::vector<HistoryEntry> Query(LineDatabase& database, const HistoryFilter& filter = {}) {
        std::vector<HistoryEntry> entries;
        DatabaseError error;
        EXPECT_TRUE(database.Query(filter, entries, error)) << error.text;
        return entries;
    }

    std::string url_;
    // Parsed from url_ in SetUp. Connect and Ready use it, and so does the admin session's
    // connection string.
    DatabaseAddress address_;
    // A separate session, so setup and inspection do not go through the code under test.
    std::unique_ptr<OdbcSession> admin_;
};

}  // namespace klv::tools
