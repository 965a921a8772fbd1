// The line's database against a real PostgreSQL: ctest starts one for this program
// (tests/support/klvtest/postgres.py) and names it in KLV_TEST_PG_URL; the tests that
// need it are skipped without it. The URL tests need no server.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tests/records/line_database_fixture.h"
#include "tools/records/line_database.h"
#include "tools/records/line_database_odbc.h"
#include "tools/records/odbc_session.h"

namespace klv::tools {
namespace {

// ---- the URL ----

struct GoodUrl {
    const char* url;
    const char* user;
    const char* password;
    const char* host;
    int port;
    const char* database;
};

TEST(DatabaseUrl, ReadsTheFormsItTakes) {
    const GoodUrl cases[] = {
        {"postgresql://klv:secret@db.line:6543/klvline", "klv", "secret", "db.line", 6543,
         "klvline"},
        {"postgres://klv@db.line/klvline", "klv", "", "db.line", 5432, "klvline"},
        {"POSTGRESQL://klv@10.0.0.5/line", "klv", "", "10.0.0.5", 5432, "line"},
        {"postgresql://klv:@h/d", "klv", "", "h", 5432, "d"},
        // Escapes in every part; an @ and a : inside the password.
        {"postgresql://a%20b:p%40ss%3Aw%2Fd@h%2Dx:1/d%C3%A9b", "a b", "p@ss:w/d", "h-x", 1,
         "d\xC3\xA9"
         "b"},
        {"postgresql://klv:p@ss@h:65535/d", "klv", "p@ss", "h", 65535, "d"},
        {"postgresql://klv:x@[::1]:5433/d", "klv", "x", "::1", 5433, "d"},
        {"postgresql://klv@[fe80::1]/d", "klv", "", "fe80::1", 5432, "d"},
    };
    for (const GoodUrl& c : cases) {
        SCOPED_TRACE(c.url);
        DatabaseAddress address;
        std::string errorText;
        ASSERT_TRUE(ParseDatabaseUrl(c.url, address, errorText)) << errorText;
        EXPECT_EQ(address.user, c.user);
        EXPECT_EQ(address.password, c.password);
        EXPECT_EQ(address.host, c.host);
        EXPECT_EQ(address.port, c.port);
        EXPECT_EQ(address.database, c.database);
    }
}

TEST(DatabaseUrl, RefusesWhatIsNotOneAndShowsTheForm) {
    const char* cases[] = {
        "",
        "mysql://klv@h/d",
        "postgresql:/klv@h/d",
        "postgresql://klv@h",          // no database
        "postgresql://klv@h/",         // empty database
        "postgresql://klv@h/d/e",      // two
        "postgresql://h/d",            // no user
        "postgresql://:pw@h/d",        // empty user
        "postgresql://klv@/d",         // no host
        "postgresql://klv@h:/d",       // empty port
        "postgresql://klv@h:0/d",      // port out of range
        "postgresql://klv@h:65536/d",  // port out of range
        "postgresql://klv@h:99999999999/d",
        "postgresql://klv@h:54x/d",
        "postgresql://klv@h/d?sslmode=require",
        "postgresql://k%zzv@h/d",  // broken escape
        "postgresql://klv:pw%4@h/d",
        "postgresql://klv@h/d%",
        "postgresql://klv@[::1/d",
        "postgresql://klv@[::1]x/d",
    };
    for (const char* url : cases) {
        SCOPED_TRACE(url);
        DatabaseAddress address;
        std::string errorText;
        EXPECT_FALSE(ParseDatabaseUrl(url, address, errorText));
        EXPECT_NE(errorText.find("postgresql://user[:password]@host[:port]/database"),
                  std::string::npos)
            << errorText;
    }
}

TEST(DatabaseUrl, ShownUrlNeverHoldsThePassword) {
    DatabaseAddress address;
    std::string errorText;
    ASSERT_TRUE(ParseDatabaseUrl("postgresql://klv:top%2Fsecret@db:5433/line", address, errorText));
    EXPECT_EQ(ShownDatabaseUrl(address), "postgresql://klv@db:5433/line");
    ASSERT_TRUE(ParseDatabaseUrl("postgresql://a%40b@[::1]/d%20e", address, errorText));
    EXPECT_EQ(ShownDatabaseUrl(address), "postgresql://a%40b@[::1]:5432/d%20e");
}

TEST(DatabaseUrl, ConnectionStringBracesWhatWouldEndAValue) {
    DatabaseAddress address;
    address.user = "klv";
    address.password = "a;b}c{";
    address.host = "h";
    address.database = "d";
    std::string text;
    std::string errorText;
    ASSERT_TRUE(OdbcConnectionString(address, text, errorText));
    EXPECT_NE(text.find("Pwd={a;b}}c{};"), std::string::npos) << text;
    EXPECT_NE(text.find("Driver={PostgreSQL Unicode};Server=h;Port=5432;Database=d;Uid=klv;"),
              std::string::npos)
        << text;
    address.password.clear();
    ASSERT_TRUE(OdbcConnectionString(address, text, errorText));
    EXPECT_EQ(text.find("Pwd="), std::string::npos) << text;
    address.user = std::string("k\0v", 3);
    EXPECT_FALSE(OdbcConnectionString(address, text, errorText));
}

TEST_F(LineDatabaseTest, SchemaIsMadeOnceAndChecked) {
    auto database = Connect();
    ASSERT_NE(database, nullptr);
    DatabaseError error;
    EXPECT_FALSE(database->CheckSchema(error));
    EXPECT_EQ(error.problem, DatabaseProblem::SchemaMissing);
    EXPECT_NE(error.text.find("run klvflash db init --db " + ShownDatabaseUrl(address_)),
              std::string::npos)
        << error.text;
    // Sending into a database without the tables says the same.
    Unsent unsent;
    unsent.attempts.push_back(FullRecord("S1", "2026-12-10T14:03:07.250Z", 0));
    EXPECT_FALSE(database->Send(unsent, error));
    EXPECT_EQ(error.problem, DatabaseProblem::SchemaMissing) << error.text;

    ASSERT_TRUE(database->InitSchema(error)) << error.text;
    ASSERT_TRUE(database->CheckSchema(error)) << error.text;
    EXPECT_EQ(error.problem, DatabaseProblem::None);
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    // Again: nothing changes, nothing is lost.
    ASSERT_TRUE(database->InitSchema(error)) << error.text;
    EXPECT_TRUE(database->CheckSchema(error)) << error.text;
    EXPECT_EQ(Sql("SELECT count(*)::text || ':' || max(version)::text FROM klv_schema"),
              "1:" + std::to_string(kLineSchemaVersion));
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_attempt"), "1");
    EXPECT_EQ(Sql("SELECT count(*)::text FROM pg_indexes WHERE tablename = 'klv_attempt' AND "
                  "(indexdef LIKE '%(serial)%' OR indexdef LIKE '%(started_at)%')"),
              "2");
}

TEST_F(LineDatabaseTest, SchemaOfAnotherVersionIsNamed) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    DatabaseError error;

    Sql("UPDATE klv_schema SET version = version + 1 RETURNING 1");
    EXPECT_FALSE(database->CheckSchema(error));
    EXPECT_EQ(error.problem, DatabaseProblem::SchemaNewer);
    EXPECT_NE(error.text.find("update klvflash on this station"), std::string::npos) << error.text;
    EXPECT_FALSE(database->InitSchema(error));  // never brought down
    EXPECT_EQ(error.problem, DatabaseProblem::SchemaNewer);
    EXPECT_EQ(Sql("SELECT max(version)::text FROM klv_schema"),
              std::to_string(kLineSchemaVersion + 1));

    Sql("UPDATE klv_schema SET version = 0 RETURNING 1");
    EXPECT_FALSE(database->CheckSchema(error));
    EXPECT_EQ(error.problem, DatabaseProblem::SchemaOlder);
    EXPECT_NE(error.text.find("klvflash db init"), std::string::npos) << error.text;
    ASSERT_TRUE(database->InitSchema(error)) << error.text;
    EXPECT_TRUE(database->CheckSchema(error)) << error.text;
}

TEST_F(LineDatabaseTest, SentRecordsComeBackFieldByField) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    const AttemptRecord full = FullRecord("SN-0001", "2026-12-10T14:03:07.250Z", 0);
    // What a port without USB ids and an instrument that never answered leave behind.
    AttemptRecord bare;
    bare.id = NewUuid();
    bare.started = "2026-12-10T15:00:00.000Z";
    bare.ended = "2026-12-10T15:00:09.999Z";
    bare.port = "COM7";
    bare.resultCode = 1;
    bare.resultText = "no instrument";
    AttemptRecord emptySigner = FullRecord("SN-0002", "2026-12-09T01:02:03.004Z", 0);
    emptySigner.packageSigner = std::string();
    emptySigner.packageVersion.clear();
    const Confirmation confirmation = ConfirmationOf(full, "2026-12-10T14:06:30.500Z", true);

    Unsent unsent;
    unsent.attempts = {full, bare, emptySigner};
    unsent.confirmations = {confirmation};
    DatabaseError error;
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;

    const std::vector<HistoryEntry> entries = Query(*database);
    ASSERT_EQ(entries.size(), 3u);
    ExpectSameAttempt(entries[0].attempt, bare);
    EXPECT_FALSE(entries[0].confirmation);
    ExpectSameAttempt(entries[1].attempt, full);
    ASSERT_TRUE(entries[1].confirmation);
    ExpectSameConfirmation(*entries[1].confirmation, confirmation);
    ExpectSameAttempt(entries[2].attempt, emptySigner);

    // Unknown is NULL in the table, an empty signer is not.
    EXPECT_EQ(Sql("SELECT concat_ws(',', vendor_id IS NULL, product_id IS NULL, serial IS NULL, "
                  "model IS NULL, package_signer IS NULL, package_version IS NULL) FROM "
                  "klv_attempt WHERE id = ?::uuid",
                  {bare.id}),
              "t,t,t,t,t,t");
    EXPECT_EQ(Sql("SELECT exact::text FROM klv_attempt WHERE id = ?::uuid", {full.id}), "{}");
    EXPECT_EQ(Sql("SELECT package_signer = '' AND package_version IS NULL FROM klv_attempt WHERE "
                  "id = ?::uuid",
                  {emptySigner.id}),
              "1");
    EXPECT_EQ(Sql("SELECT to_char(started_at AT TIME ZONE 'UTC', 'YYYY-MM-DD HH24:MI:SS.MS') || "
                  "' ' || vendor_id || ' ' || (versions->'entries'->1->>'text') || ' ' || "
                  "(phases->2->>'seconds') FROM klv_attempt WHERE id = ?::uuid",
                  {full.id}),
              "2026-12-10 14:03:07.250 2748 APP 3.4.5 61.0625");
}

TEST_F(LineDatabaseTest, SendingTheSameIdsAgainChangesNothing) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    AttemptRecord record = FullRecord("SN-1", "2026-12-10T14:03:07.250Z", 0);
    Unsent unsent;
    unsent.attempts = {record};
    unsent.confirmations = {ConfirmationOf(record, "2026-12-10T14:06:00.000Z", true)};
    DatabaseError error;
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    // The same ids again, once unchanged and once with other contents (a second station
    // that took the same outbox): the first copy stays.
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    unsent.attempts[0].resultText = "changed";
    unsent.confirmations[0].changed = false;
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_attempt"), "1");
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_confirmation"), "1");
    const auto entries = Query(*database);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].attempt.resultText, "completed");
    ASSERT_TRUE(entries[0].confirmation);
    EXPECT_TRUE(entries[0].confirmation->changed);
}

TEST_F(LineDatabaseTest, SendIsOneTransaction) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    Unsent unsent;
    for (int i = 0; i < 1100; ++i) {  // more than one statement's rows
        unsent.attempts.push_back(
            FullRecord("SN-" + std::to_string(i), "2026-12-10T14:03:07.250Z", 0));
    }
    // The last one cannot be stored: the whole call stores nothing.
    unsent.attempts.back().started = "not a time";
    DatabaseError error;
    EXPECT_FALSE(database->Send(unsent, error));
    EXPECT_EQ(error.problem, DatabaseProblem::Failed) << error.text;
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_attempt"), "0");
    // The connection is still good for the next call.
    unsent.attempts.back().started = "2026-12-10T14:03:07.250Z";
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_attempt"), "1100");
}

TEST_F(LineDatabaseTest, HostileTextsAreStoredSafelyAndComeBackExactly) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    const std::string nulSerial("SN\0\x01'\"\\;--", 10);
    const std::string badUtf8Serial =
        "A\xFF"
        "B";
    const std::string otherBadUtf8Serial =
        "A\xFE"
        "B";  // shown the same: A U+FFFD B
    AttemptRecord hostile = FullRecord(nulSerial, "2026-12-10T14:03:07.250Z", 2);
    hostile.station = "st'); DROP TABLE klv_attempt; --";
    hostile.operatorName = "o\"p\\e\nr\tat\x1b[31mor";
    hostile.tool = "t\xC3\xA9l\xF0\x9F\x94\xA7";  // valid UTF-8 beyond the first plane
    hostile.port = "\\\\.\\COM3";
    hostile.model = "4B4C\xC0\xAF";  // an overlong sequence: not UTF-8
    hostile.versions = {std::string("V\0"
                                    "1",
                                    3),
                        "\xFF\xFE", "{\"text\":\"x\"}", "?", ""};
    hostile.packageName = "pkg?name";
    hostile.packageVersion = "3.5\x80";
    hostile.packageSigner = std::string("sig\0ner", 7);
    hostile.resultText = "\x7f\x01\x02 '?' $1 ::text";
    hostile.phaseSeconds = {{"image \"2\"", 1.5}, {"phase\x01", 2}};
    AttemptRecord bad1 = FullRecord(badUtf8Serial, "2026-12-10T10:00:00.000Z", 0);
    AttemptRecord bad2 = FullRecord(otherBadUtf8Serial, "2026-12-10T11:00:00.000Z", 0);
    Confirmation confirmation = ConfirmationOf(hostile, "2026-12-10T15:00:00.000Z", false);
    confirmation.station = std::string("c\0'", 3);
    confirmation.versions = {std::string("\0\0", 2)};
    Unsent unsent;
    unsent.attempts = {hostile, bad1, bad2};
    unsent.confirmations = {confirmation};
    DatabaseError error;
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;

    std::vector<HistoryEntry> entries = Query(*database);
    ASSERT_EQ(entries.size(), 3u);
    ExpectSameAttempt(entries[0].attempt, hostile);
    ASSERT_TRUE(entries[0].confirmation);
    ExpectSameConfirmation(*entries[0].confirmation, confirmation);
    ExpectSameAttempt(entries[1].attempt, bad2);
    ExpectSameAttempt(entries[2].attempt, bad1);

    // The columns hold the texts as shown; the exact bytes are beside them.
    EXPECT_EQ(Sql("SELECT serial || '|' || station || '|' || model || '|' || (exact->>'serial') "
                  "|| '|' || (versions->'entries'->0->>'text') || '|' || "
                  "(versions->'entries'->0->>'hex') FROM klv_attempt WHERE id = ?::uuid",
                  {hostile.id}),
              "SN\xEF\xBF\xBD\x01'\"\\;--|st'); DROP TABLE klv_attempt; --|4B4C\xEF\xBF\xBD"
              "\xEF\xBF\xBD|534e000127225c3b2d2d|V\xEF\xBF\xBD"
              "1|560031");
    EXPECT_EQ(Sql("SELECT exact::text FROM klv_attempt WHERE id = ?::uuid", {bad1.id}),
              "{\"serial\": \"41ff42\"}");

    // A serial is found by its exact bytes, not by what it looks like.
    for (const std::string& serial : {nulSerial, badUtf8Serial, otherBadUtf8Serial}) {
        HistoryFilter filter;
        filter.serial = serial;
        entries = Query(*database, filter);
        ASSERT_EQ(entries.size(), 1u);
        EXPECT_EQ(entries[0].attempt.serial, serial);
    }
}

TEST_F(LineDatabaseTest, EachAttemptComesWithItsNewestConfirmation) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    const AttemptRecord first = FullRecord("SN-1", "2026-12-10T10:00:00.000Z", 0);
    const AttemptRecord second = FullRecord("SN-2", "2026-12-10T11:00:00.000Z", 0);
    const AttemptRecord third = FullRecord("SN-3", "2026-12-10T12:00:00.000Z", 0);
    const Confirmation early = ConfirmationOf(first, "2026-12-10T10:05:00.000Z", false);
    const Confirmation late = ConfirmationOf(first, "2026-12-10T10:30:00.000Z", true);
    const Confirmation ofSecond = ConfirmationOf(second, "2026-12-10T11:05:00.000Z", true);
    Unsent unsent;
    unsent.attempts = {first, second, third};
    unsent.confirmations = {late, ofSecond};
    DatabaseError error;
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    // A confirmation may come in a later call than its attempt, and be older than the one
    // already there.
    Unsent later;
    later.confirmations = {early};
    ASSERT_TRUE(database->Send(later, error)) << error.text;

    const auto entries = Query(*database);
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_FALSE(entries[0].confirmation);
    ASSERT_TRUE(entries[1].confirmation);
    EXPECT_EQ(entries[1].confirmation->id, ofSecond.id);
    ASSERT_TRUE(entries[2].confirmation);
    EXPECT_EQ(entries[2].confirmation->id, late.id);
    EXPECT_EQ(
        Sql("SELECT count(*)::text FROM klv_confirmation WHERE attempt_id = ?::uuid", {first.id}),
        "2");

    // A confirmation of an attempt the database does not hold is refused, with the rest.
    AttemptRecord unknown = FullRecord("SN-9", "2026-12-10T12:00:00.000Z", 0);
    Unsent orphan;
    orphan.confirmations = {ConfirmationOf(unknown, "2026-12-10T12:10:00.000Z", true)};
    EXPECT_FALSE(database->Send(orphan, error));
    EXPECT_EQ(error.problem, DatabaseProblem::Failed);
}

TEST_F(LineDatabaseTest, QuerySelectsBySerialTimeAndResult) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    const AttemptRecord a = FullRecord("SN-A", "2026-12-09T23:59:59.999Z", 0);
    const AttemptRecord b = FullRecord("SN-B", "2026-12-10T00:00:00.000Z", 3);
    const AttemptRecord c = FullRecord("SN-A", "2026-12-10T14:03:07.250Z", 5);
    const AttemptRecord d = FullRecord("SN-A", "2026-12-11T08:00:00.000Z", 0);
    const AttemptRecord e = FullRecord("SN-AB", "2026-12-12T08:00:00.000Z", 0);
    Unsent unsent;
    unsent.attempts = {c, a, e, d, b};  // not in time order
    DatabaseError error;
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;

    struct Case {
        const char* name;
        HistoryFilter filter;
        std::vector<std::string> ids;  // newest first
    };
    const Case cases[] = {
        {"all", {}, {e.id, d.id, c.id, b.id, a.id}},
        {"serial exactly", {"SN-A", "", false, 0}, {d.id, c.id, a.id}},
        {"serial unknown", {"SN-", "", false, 0}, {}},
        {"since a day", {"", "2026-12-10", false, 0}, {e.id, d.id, c.id, b.id}},
        {"since a time", {"", "2026-12-10T14:03:07.250Z", false, 0}, {e.id, d.id, c.id}},
        {"since a time, a millisecond later",
         {"", "2026-12-10T14:03:07.251Z", false, 0},
         {e.id, d.id}},
        {"since an hour", {"", "2026-12-10T14", false, 0}, {e.id, d.id, c.id}},
        {"since with a space", {"", "2026-12-10 14:03", false, 0}, {e.id, d.id, c.id}},
        {"since a month", {"", "2026-12", false, 0}, {e.id, d.id, c.id, b.id, a.id}},
        {"failed only", {"", "", true, 0}, {c.id, b.id}},
        {"limit", {"", "", false, 2}, {e.id, d.id}},
        {"all together", {"SN-A", "2026-12-10", true, 1}, {c.id}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        std::vector<std::string> ids;
        for (const HistoryEntry& entry : Query(*database, k.filter)) {
            ids.push_back(entry.attempt.id);
        }
        EXPECT_EQ(ids, k.ids);
    }
    for (const char* since : {"yesterday", "2026-1x", "2026-12-10T14:03:07.250ZZ", "26"}) {
        SCOPED_TRACE(since);
        HistoryFilter filter;
        filter.since = since;
        std::vector<HistoryEntry> entries;
        EXPECT_FALSE(database->Query(filter, entries, error));
        EXPECT_EQ(error.problem, DatabaseProblem::Failed);
        EXPECT_NE(error.text.find("2026-12-10T14:03:07Z"), std::string::npos) << error.text;
    }
}

TEST_F(LineDatabaseTest, WrongCredentialsAreRefused) {
    struct Case {
        const char* name;
        std::string user, password, database;
    };
    const Case cases[] = {
        {"wrong password", address_.user, address_.password + "x", address_.database},
        {"no such role", "nobody", address_.password, address_.database},
        {"no such database", address_.user, address_.password, "nodb"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        DatabaseAddress address = address_;
        address.user = c.user;
        address.password = c.password;
        address.database = c.database;
        DatabaseError error;
        EXPECT_EQ(ConnectLineDatabase(address, error), nullptr);
        EXPECT_EQ(error.problem, DatabaseProblem::Refused) << error.text;
        EXPECT_NE(error.text.find("check the user, password and database name"), std::string::npos)
            << error.text;
        EXPECT_EQ(error.text.find(c.password), std::string::npos) << error.text;
    }
}

TEST_F(LineDatabaseTest, ClosedPortIsUnreachableQuickly) {
    const std::string closedPort = Env("KLV_TEST_PG_CLOSED_PORT");
    ASSERT_FALSE(closedPort.empty());
    DatabaseAddress address = address_;
    address.port = std::atoi(closedPort.c_str());
    DatabaseError error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectLineDatabase(address, error), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(error.problem, DatabaseProblem::Unreachable) << error.text;
    EXPECT_NE(error.text.find("does not answer"), std::string::npos) << error.text;
    EXPECT_NE(error.text.find(":" + closedPort + "/"), std::string::npos) << error.text;
    EXPECT_LT(took, std::chrono::seconds(6));
}

TEST_F(LineDatabaseTest, PasswordSpecialCharactersReachTheServer) {
    // The role's own password, changed for a moment to one that needs the connection
    // string's braces.
    const std::string special = "p;w}{d= x";
    Sql("ALTER ROLE " + address_.user + " PASSWORD 'p;w}{d= x' ");
    DatabaseAddress address = address_;
    address.password = special;
    DatabaseError error;
    auto database = ConnectLineDatabase(address, error);
    Sql("ALTER ROLE " + address_.user + " PASSWORD '" + address_.password + "'");
    EXPECT_NE(database, nullptr) << error.text;
}

TEST_F(LineDatabaseTest, LostConnectionIsUnreachableThenComesBack) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    // The server ends the database's session, as a restart of the server would.
    Sql("SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity WHERE usename = "
        "current_user AND pid <> pg_backend_pid()");
    Unsent unsent;
    unsent.attempts = {FullRecord("SN-1", "2026-12-10T14:03:07.250Z", 0)};
    DatabaseError error;
    EXPECT_FALSE(database->Send(unsent, error));
    EXPECT_EQ(error.problem, DatabaseProblem::Unreachable) << error.text;
    // The next call connects again.
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_attempt"), "1");
}

// ---- the stations' live states and the line's day ----

TEST_F(LineDatabaseTest, LiveStateIsOneRowAStationStampedByTheDatabaseClock) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    DatabaseError error;
    ASSERT_TRUE(
        database->Publish("bench-1", R"({"ended":false,"n":1})", "2026-12-13T08:00:00.000Z", error))
        << error.text;
    // A NUL an instrument sent is escaped in the JSON; jsonb takes it only as U+FFFD.
    ASSERT_TRUE(database->Publish("bench-1", R"({"ended":false,"n":2,"serial":"A\u0000B\\u0000"})",
                                  "2026-12-13T08:00:00.000Z", error))
        << error.text;
    ASSERT_TRUE(database->Publish("bench-0", R"({"ended":true})", "", error)) << error.text;
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_station_live"), "2");
    EXPECT_EQ(Sql("SELECT state->>'serial' FROM klv_station_live WHERE station = 'bench-1'"),
              "A\xEF\xBF\xBD"
              "B\\u0000");

    LineState line;
    ASSERT_TRUE(
        database->ReadLine("2026-12-13T00:00:00.000Z", "2026-12-14T00:00:00.000Z", line, error))
        << error.text;
    ASSERT_EQ(line.stations.size(), 2u);
    EXPECT_EQ(line.stations[0].station, "bench-0");  // by name
    EXPECT_EQ(line.stations[0].started, "");
    const StationLive& one = line.stations[1];
    EXPECT_EQ(one.station, "bench-1");
    EXPECT_EQ(one.started, "2026-12-13T08:00:00.000Z");
    EXPECT_NE(one.stateJson.find("\"n\": 2"), std::string::npos) << one.stateJson;
    EXPECT_LT(one.secondsSince, 2.0);
    EXPECT_EQ(one.published.size(), 24u) << one.published;
    EXPECT_EQ(line.now.size(), 24u) << line.now;

    // The time since the last publish is the database's: a station whose clock is wrong
    // cannot look alive, nor a board whose clock is wrong see it gone.
    Sql("UPDATE klv_station_live SET published = now() - interval '12 seconds' WHERE station "
        "= 'bench-1' RETURNING 1");
    ASSERT_TRUE(
        database->ReadLine("2026-12-13T00:00:00.000Z", "2026-12-14T00:00:00.000Z", line, error));
    EXPECT_GE(line.stations[1].secondsSince, 12.0);
    EXPECT_LT(line.stations[1].secondsSince, 14.0);
    // A publish brings it back.
    ASSERT_TRUE(database->Publish("bench-1", R"({"ended":false})", "", error)) << error.text;
    ASSERT_TRUE(
        database->ReadLine("2026-12-13T00:00:00.000Z", "2026-12-14T00:00:00.000Z", line, error));
    EXPECT_LT(line.stations[1].secondsSince, 2.0);
}

TEST_F(LineDatabaseTest, VersionOneDatabaseIsBroughtUpToDateWithItsRecords) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    DatabaseError error;
    Unsent unsent;
    unsent.attempts.push_back(FullRecord("S1", "2026-12-10T14:03:07.250Z", 0));
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    // What a version-1 klvflash made.
    Sql("DROP TABLE klv_station_live");
    Sql("DROP INDEX klv_attempt_day");
    Sql("UPDATE klv_schema SET version = 1 RETURNING 1");

    EXPECT_FALSE(database->CheckSchema(error));
    EXPECT_EQ(error.problem, DatabaseProblem::SchemaOlder);
    EXPECT_NE(error.text.find("run klvflash db init"), std::string::npos) << error.text;
    EXPECT_FALSE(database->Publish("bench-1", "{}", "", error));
    EXPECT_EQ(error.problem, DatabaseProblem::SchemaMissing) << error.text;

    ASSERT_TRUE(database->InitSchema(error)) << error.text;
    EXPECT_TRUE(database->CheckSchema(error)) << error.text;
    EXPECT_EQ(Sql("SELECT max(version)::text FROM klv_schema"), "2");
    EXPECT_EQ(Sql("SELECT count(*)::text FROM klv_attempt"), "1");
    EXPECT_EQ(Sql("SELECT count(*)::text FROM pg_indexes WHERE indexname = 'klv_attempt_day'"),
              "1");
    EXPECT_TRUE(database->Publish("bench-1", "{}", "", error)) << error.text;
}

TEST_F(LineDatabaseTest, DayCountsByStationResultAndHour) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    struct Attempt {
        const char* station;
        const char* started;
        const char* ended;  // "": none, counted by its start
        int code;
    };
    // The day is 2026-12-13 in UTC+1: from 2026-12-12T23:00Z to 2026-12-13T23:00Z.
    const std::vector<Attempt> attempts = {
        {"bench-1", "2026-12-12T22:58:00.000Z", "2026-12-12T22:59:59.999Z", 0},   // day before
        {"bench-1", "2026-12-12T22:59:00.000Z", "2026-12-12T23:00:00.000Z", 0},   // hour 0
        {"bench-1", "2026-12-13T07:10:00.000Z", "2026-12-13T07:12:00.000Z", 16},  // hour 8
        {"bench-1", "2026-12-13T07:20:00.000Z", "2026-12-13T07:25:00.000Z", 16},  // hour 8
        {"bench-2", "2026-12-13T07:30:00.000Z", "", 3},                           // hour 8
        {"bench-2", "2026-12-13T22:59:00.000Z", "2026-12-13T22:59:59.999Z", 0},   // hour 23
        {"bench-2", "2026-12-13T22:59:30.000Z", "2026-12-13T23:00:00.000Z", 0},   // next day
    };
    Unsent unsent;
    for (const Attempt& a : attempts) {
        AttemptRecord r = FullRecord("S", a.started, a.code);
        r.station = a.station;
        r.ended = a.ended;
        unsent.attempts.push_back(r);
    }
    DatabaseError error;
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;
    LineState line;
    ASSERT_TRUE(
        database->ReadLine("2026-12-12T23:00:00.000Z", "2026-12-13T23:00:00.000Z", line, error))
        << error.text;
    EXPECT_TRUE(line.stations.empty());  // no station published
    ASSERT_EQ(line.byStation.size(), 2u);
    const DayCounts& one = line.byStation["bench-1"];
    EXPECT_EQ(one.updated, 1);
    EXPECT_EQ(one.failed, 2);
    EXPECT_EQ(one.failuresByCode, (std::map<int, int64_t>{{16, 2}}));
    const DayCounts& two = line.byStation["bench-2"];
    EXPECT_EQ(two.updated, 1);
    EXPECT_EQ(two.failed, 1);
    EXPECT_EQ(two.failuresByCode, (std::map<int, int64_t>{{3, 1}}));
    EXPECT_EQ(line.line.updated, 2);
    EXPECT_EQ(line.line.failed, 3);
    EXPECT_EQ(line.line.failuresByCode, (std::map<int, int64_t>{{3, 1}, {16, 2}}));
    std::vector<int64_t> hours(24, 0);
    hours[0] = 1;
    hours[8] = 3;
    hours[23] = 1;
    EXPECT_EQ(line.line.perHour, hours);
}

}  // namespace
}  // namespace klv::tools
