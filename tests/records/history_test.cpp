// The local history, the same cases over both kinds (SQLite where the build has it, the
// journal everywhere): what is stored comes back exactly, after a restart too, listed newest
// first through the filters; the outbox of the line's database; one history shared by many
// threads and by two stations; files that are not a history.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>
#include <thread>

#include "tests/records/history_fixture.h"

namespace klv::tools::testing {

namespace {

class HistoryTest : public ::testing::TestWithParam<Backend> {
  protected:
    std::unique_ptr<History> Open(const std::string& path) {
        std::string errorText;
        auto history = GetParam().open(path, errorText);
        EXPECT_NE(history, nullptr) << errorText;
        return history;
    }
    std::string OpenFails(const std::string& path) {
        std::string errorText;
        auto history = GetParam().open(path, errorText);
        EXPECT_EQ(history, nullptr);
        return errorText;
    }
    static std::vector<std::string> Ids(const std::vector<HistoryEntry>& entries) {
        std::vector<std::string> ids;
        for (const HistoryEntry& entry : entries) {
            ids.push_back(entry.attempt.id);
        }
        return ids;
    }
    static std::vector<HistoryEntry> All(History& history) {
        std::vector<HistoryEntry> entries;
        std::string errorText;
        EXPECT_TRUE(history.Query(HistoryFilter(), entries, errorText)) << errorText;
        return entries;
    }

    TempFolder folder;
};

// The path sits two folders deep in folders that do not exist yet, so the first Open must create
// them. The second record carries the "absent" forms: -1 for vendor and product, no signer, an
// empty package version and three versions not kept. Comparing through AttemptRecordJson checks
// every field of a record at once.
TEST_P(HistoryTest, KeepsEveryFieldAcrossAReopenAndMakesItsFolder) {
    const std::string path = folder.File("state/klv/history");
    AttemptRecord first = MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z");
    AttemptRecord second = MakeAttempt("a2", "S2", "2026-12-10T11:00:00.000Z", 7);
    second.vendorId = -1;
    second.productId = -1;
    second.packageSigner.reset();
    second.packageVersion.clear();
    second.versionsNotKept = 3;
    const Confirmation confirmation = MakeConfirmation("c1", "a1", "2026-12-10T10:01:00.000Z");
    {
        auto history = Open(path);
        ASSERT_NE(history, nullptr);
        std::string errorText;
        ASSERT_TRUE(history->Append(first, errorText)) << errorText;
        ASSERT_TRUE(history->Append(second, errorText)) << errorText;
        ASSERT_TRUE(history->AppendConfirmation(confirmation, errorText)) << errorText;
    }
    auto history = Open(path);
    ASSERT_NE(history, nullptr);
    // Entries come back newest first: a2 started at 11:00 and a1 at 10:00, so the second record is
    // entries[0] and the confirmation c1 belongs to entries[1].
    const std::vector<HistoryEntry> entries = All(*history);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(AttemptRecordJson(entries[0].attempt), AttemptRecordJson(second));
    EXPECT_FALSE(entries[0].confirmation.has_value());
    EXPECT_EQ(AttemptRecordJson(entries[1].attempt), AttemptRecordJson(first));
    ASSERT_TRUE(entries[1].confirmation.has_value());
    EXPECT_EQ(ConfirmationJson(*entries[1].confirmation), ConfirmationJson(confirmation));
    // Three is two attempts and one confirmation, because nothing has been marked sent yet and the
    // reopen loses none of them.
    EXPECT_EQ(history->CountUnsent(), 3);
}

// Stored out of order: the list goes by the start times, not by the order of storing.
struct FilterCase {
    // The name of the case, printed beside a failing comparison.
    const char* name;
    // HistoryFilter fields by position, as the cases below use them: a serial, a since time,
    // failed only, and a limit where 0 means no limit.
    HistoryFilter filter;
    // The expected attempt ids, newest first.
    std::vector<std::string> ids;
};

// The start times are a 12-10 10:00, b 12-11 09:00, c 12-11 12:00, e 12-11 13:00 and d 12-12
// 08:30, so listing everything gives d, e, c, b, a. Only c (5) and b (12) have nonzero result
// codes. e's serial S10 begins with S1, so the S1 case shows that matching is exact.
TEST_P(HistoryTest, ListsNewestFirstThroughEachFilter) {
    auto history = Open(folder.File("history"));
    ASSERT_NE(history, nullptr);
    std::string errorText;
    for (const AttemptRecord& record : {MakeAttempt("c", "S1", "2026-12-11T12:00:00.000Z", 5),
                                        MakeAttempt("a", "S1", "2026-12-10T10:00:00.000Z"),
                                        MakeAttempt("d", "S1", "2026-12-12T08:30:00.000Z"),
                                        MakeAttempt("b", "S2", "2026-12-11T09:00:00.000Z", 12),
                                        MakeAttempt("e", "S10", "2026-12-11T13:00:00.000Z")}) {
        ASSERT_TRUE(history->Append(record, errorText)) << errorText;
    }
    // The since bound is inclusive. At minute precision, 12:00 keeps c, which starts at exactly
    // 12:00. At the millisecond, 09:00:00.001 drops b, which starts at 09:00:00.000. In "all at
    // once", S1 leaves a, c and d, since 12-11 leaves c and d, failed leaves c, and the limit of 1
    // keeps c.
    const std::vector<FilterCase> cases = {
        {"everything", {}, {"d", "e", "c", "b", "a"}},
        {"serial, exactly", {"S1", "", false, 0}, {"d", "c", "a"}},
        {"a prefix of a serial is no serial", {"S", "", false, 0}, {}},
        {"since a date", {"", "2026-12-11", false, 0}, {"d", "e", "c", "b"}},
        {"since a minute", {"", "2026-12-11T12:00", false, 0}, {"d", "e", "c"}},
        {"since a time with a space and Z",
         {"", "2026-12-11 09:00:00Z", false, 0},
         {"d", "e", "c", "b"}},
        {"since a time to the millisecond",
         {"", "2026-12-11T09:00:00.001Z", false, 0},
         {"d", "e", "c"}},
        {"failed only", {"", "", true, 0}, {"c", "b"}},
        {"the newest two", {"", "", false, 2}, {"d", "e"}},
        {"all at once", {"S1", "2026-12-11", true, 1}, {"c"}},
    };
    // The ids are compared as a whole list, so a wrong order fails as surely as a wrong set.
    for (const FilterCase& c : cases) {
        std::vector<HistoryEntry> entries;
        ASSERT_TRUE(history->Query(c.filter, entries, errorText)) << c.name << ": " << errorText;
        EXPECT_EQ(Ids(entries), c.ids) << c.name;
    }
    // These cases are a word, a year and month only, a one-digit hour, and a dot without fraction
    // digits. Each must make Query fail. The error text must show an accepted form, which the test
    // looks for as the date text 2026-12-10.
    for (const char* since : {"yesterday", "2026-12", "2026-12-11T9", "2026-12-11T09:00:00.Z"}) {
        std::vector<HistoryEntry> entries;
        EXPECT_FALSE(history->Query({"", since, false, 0}, entries, errorText)) << since;
        EXPECT_NE(errorText.find("2026-12-10"), std::string::npos) << errorText;
    }
}

// b starts at 11:00 and has no confirmation, so it is entries[0]. Attempt a gets c2 at 10:09 and
// c1 at 10:02, and the entry must show c2, the later of the two by time.
TEST_P(HistoryTest, ShowsTheNewestConfirmationOfAnAttempt) {
    auto history = Open(folder.File("history"));
    ASSERT_NE(history, nullptr);
    std::string errorText;
    ASSERT_TRUE(history->Append(MakeAttempt("a", "S1", "2026-12-10T10:00:00.000Z"), errorText));
    ASSERT_TRUE(history->Append(MakeAttempt("b", "S1", "2026-12-10T11:00:00.000Z"), errorText));
    Confirmation later = MakeConfirmation("c2", "a", "2026-12-10T10:09:00.000Z");
    later.versions = {"3.0"};
    // The later one is stored first: the time decides, not the order.
    ASSERT_TRUE(history->AppendConfirmation(later, errorText)) << errorText;
    ASSERT_TRUE(history->AppendConfirmation(MakeConfirmation("c1", "a", "2026-12-10T10:02:00.000Z"),
                                            errorText));
    const std::vector<HistoryEntry> entries = All(*history);
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_FALSE(entries[0].confirmation.has_value());
    ASSERT_TRUE(entries[1].confirmation.has_value());
    EXPECT_EQ(entries[1].confirmation->id, "c2");
    EXPECT_EQ(entries[1].confirmation->versions, std::vector<std::string>{"3.0"});
}

// The five unsent records are three attempts and two confirmations. a2 is stored before a1 but
// starts later. a3 is last by both measures, so either ordering puts a1 and a2 in the first batch.
TEST_P(HistoryTest, HandsOutWhatTheLineDatabaseHasNotConfirmedOldestFirst) {
    const std::string path = folder.File("history");
    auto history = Open(path);
    ASSERT_NE(history, nullptr);
    std::string errorText;
    ASSERT_TRUE(history->Append(MakeAttempt("a2", "S1", "2026-12-10T11:00:00.000Z"), errorText));
    ASSERT_TRUE(history->Append(MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z"), errorText));
    ASSERT_TRUE(history->Append(MakeAttempt("a3", "S2", "2026-12-10T12:00:00.000Z"), errorText));
    ASSERT_TRUE(history->AppendConfirmation(
        MakeConfirmation("c1", "a1", "2026-12-10T10:05:00.000Z"), errorText));
    ASSERT_TRUE(history->AppendConfirmation(
        MakeConfirmation("c2", "a2", "2026-12-10T11:05:00.000Z"), errorText));
    EXPECT_EQ(history->CountUnsent(), 5);

    Unsent unsent;
    // The limit of 2 applies to attempts and confirmations separately: the batch holds two of
    // each.
    ASSERT_TRUE(history->TakeUnsent(2, unsent, errorText)) << errorText;
    ASSERT_EQ(unsent.attempts.size(), 2u);
    ASSERT_EQ(unsent.confirmations.size(), 2u);
    // The SQLite history goes by the start times, the journal by the order of its lines;
    // both hand out every record once it is old enough.
    std::set<std::string> first = {unsent.attempts[0].id, unsent.attempts[1].id};
    EXPECT_TRUE(first.count("a1") == 1 && first.count("a2") == 1);
    EXPECT_EQ(unsent.confirmations[0].id, "c1");
    // Both a1 and a2 have serial S1, so this holds whichever of them comes first.
    EXPECT_EQ(AttemptRecordJson(unsent.attempts[0]).find("\"serial\":\"S1\"") != std::string::npos,
              true);

    // The unknown id is accepted without error. a3 and c2 stay unsent, which gives the count of 2.
    ASSERT_TRUE(history->MarkSent({"a1", "a2", "unknown"}, {"c1"}, errorText)) << errorText;
    EXPECT_EQ(history->CountUnsent(), 2);
    ASSERT_TRUE(history->TakeUnsent(10, unsent, errorText)) << errorText;
    ASSERT_EQ(unsent.attempts.size(), 1u);
    EXPECT_EQ(unsent.attempts[0].id, "a3");
    ASSERT_EQ(unsent.confirmations.size(), 1u);
    EXPECT_EQ(unsent.confirmations[0].id, "c2");
    // Marking again changes nothing.
    ASSERT_TRUE(history->MarkSent({"a1"}, {}, errorText)) << errorText;
    EXPECT_EQ(history->CountUnsent(), 2);

    // The history is closed and reopened, so the sent marks must be read back from the file.
    history.reset();
    history = Open(path);
    ASSERT_NE(history, nullptr);
    EXPECT_EQ(history->CountUnsent(), 2);
    ASSERT_TRUE(history->MarkSent({"a3"}, {"c2"}, errorText)) << errorText;
    ASSERT_TRUE(history->TakeUnsent(10, unsent, errorText)) << errorText;
    EXPECT_TRUE(unsent.attempts.empty());
    EXPECT_TRUE(unsent.confirmations.empty());
    EXPECT_EQ(history->CountUnsent(), 0);
    // Marking records as sent removes nothing from the history itself: all three attempts are
    // still listed.
    EXPECT_EQ(All(*history).size(), 3u);
}

// Storing an id a second time succeeds but keeps the first copy. The result code stays 0 rather
// than 9, the confirmation keeps its 10:01 time, and the attempt stays sent, so only the
// confirmation is left unsent.
TEST_P(HistoryTest, StoresAnIdOnceAndKeepsItsState) {
    auto history = Open(folder.File("history"));
    ASSERT_NE(history, nullptr);
    std::string errorText;
    const AttemptRecord original = MakeAttempt("same", "S1", "2026-12-10T10:00:00.000Z");
    ASSERT_TRUE(history->Append(original, errorText)) << errorText;
    ASSERT_TRUE(history->AppendConfirmation(
        MakeConfirmation("conf", "same", "2026-12-10T10:01:00.000Z"), errorText));
    ASSERT_TRUE(history->MarkSent({"same"}, {}, errorText)) << errorText;
    // Stored again (a retry after a failure that was none), even with other contents.
    AttemptRecord again = original;
    again.resultCode = 9;
    ASSERT_TRUE(history->Append(again, errorText)) << errorText;
    Confirmation confirmationAgain = MakeConfirmation("conf", "same", "2026-12-10T10:07:00.000Z");
    ASSERT_TRUE(history->AppendConfirmation(confirmationAgain, errorText)) << errorText;
    const std::vector<HistoryEntry> entries = All(*history);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].attempt.resultCode, 0);
    ASSERT_TRUE(entries[0].confirmation.has_value());
    EXPECT_EQ(entries[0].confirmation->at, "2026-12-10T10:01:00.000Z");
    EXPECT_EQ(history->CountUnsent(), 1);  // the confirmation; the attempt stays sent
}

// These strings mix embedded NULs, quotes, a backslash, a newline, a control byte and high bytes.
// The explicit lengths keep the bytes that come after an embedded NUL. "S" is included so that a
// backend cutting text at a NUL would find two entries for it instead of one.
TEST_P(HistoryTest, GivesBackEveryByteOfSerialsAndVersions) {
    const std::string path = folder.File("history");
    const std::string hostile[] = {std::string("S\0N\"'\\\n\x01\xff\xfe", 11),
                                   std::string("\xc3\x28 bad", 6), "\xe2\x82\xac ok",
                                   std::string(1, '\0'),
                                   // What the texts above would be if cut at their first NUL.
                                   "S"};
    {
        auto history = Open(path);
        ASSERT_NE(history, nullptr);
        std::string errorText;
        int n = 0;
        for (const std::string& text : hostile) {
            // n runs from 0 to 4, so each record starts at a different minute from 10:00 to 10:04
            // and has its own id, h0 to h4.
            AttemptRecord record = MakeAttempt("h" + std::to_string(n), text,
                                               "2026-12-10T10:0" + std::to_string(n) + ":00.000Z");
            record.versions = {text, "plain", std::string("\0\0", 2)};
            ASSERT_TRUE(history->Append(record, errorText)) << errorText;
            Confirmation confirmation =
                MakeConfirmation("hc" + std::to_string(n), record.id, record.started);
            confirmation.serial = text;
            confirmation.versions = {"\xff", text};
            ASSERT_TRUE(history->AppendConfirmation(confirmation, errorText)) << errorText;
            ++n;
        }
    }
    auto history = Open(path);
    ASSERT_NE(history, nullptr);
    int n = 0;
    for (const std::string& text : hostile) {
        std::vector<HistoryEntry> entries;
        std::string errorText;
        // The lookup by each exact serial must return exactly one entry, and its id must match the
        // position of that serial in the list.
        ASSERT_TRUE(history->Query({text, "", false, 0}, entries, errorText)) << errorText;
        ASSERT_EQ(entries.size(), 1u) << n;
        EXPECT_EQ(entries[0].attempt.id, "h" + std::to_string(n));
        EXPECT_EQ(entries[0].attempt.serial, text);
        EXPECT_EQ(entries[0].attempt.versions,
                  (std::vector<std::string>{text, "plain", std::string("\0\0", 2)}));
        ASSERT_TRUE(entries[0].confirmation.has_value());
        EXPECT_EQ(entries[0].confirmation->serial, text);
        EXPECT_EQ(entries[0].confirmation->versions, (std::vector<std::string>{"\xff", text}));
        ++n;
    }
}

// Four workers each append 40 attempts, 160 in all, while one sender takes batches of up to 7 and
// marks them sent. Only the sender touches the marked set before it is joined.
TEST_P(HistoryTest, TakesAppendsFromManyThreadsWhileTheSenderWorks) {
    auto history = Open(folder.File("history"));
    ASSERT_NE(history, nullptr);
    constexpr int kThreads = 4;
    constexpr int kEach = 40;
    std::atomic<int> failures{0};
    std::atomic<bool> appending{true};
    std::set<std::string> marked;
    std::thread sender([&] {
        // The sender's loop: take, "send", mark; until the workers are done and nothing waits.
        for (;;) {
            // The flag is read before the take. An empty take on a pass that began after the
            // workers finished therefore proves that nothing is left.
            const bool last = !appending.load();
            Unsent unsent;
            std::string errorText;
            if (!history->TakeUnsent(7, unsent, errorText)) {
                ++failures;
                return;
            }
            std::vector<std::string> ids;
            for (const AttemptRecord& record : unsent.attempts) {
                ids.push_back(record.id);
                if (!marked.insert(record.id).second) {
                    ++failures;  // handed out again after it was marked
                }
            }
            if (!history->MarkSent(ids, {}, errorText)) {
                ++failures;
            }
            if (last && unsent.attempts.empty()) {
                return;
            }
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < kEach; ++i) {
                std::string errorText;
                // Each 32-byte buffer holds the longest text written into it. For example, the
                // start time 2026-12-10T10:03:39.000Z is 24 characters.
                char id[32];
                char serial[32];
                char started[32];
                std::snprintf(id, sizeof id, "t%d-%d", t, i);
                std::snprintf(serial, sizeof serial, "S%d", t);
                // The minute is the thread number and the second is i, which stays below 40, so
                // every start time is distinct.
                std::snprintf(started, sizeof started, "2026-12-10T10:%02d:%02d.000Z", t, i);
                if (!history->Append(MakeAttempt(id, serial, started), errorText)) {
                    ++failures;
                }
            }
        });
    }
    for (std::thread& worker : workers) {
        worker.join();
    }
    // The flag is cleared only after every worker has joined, so the sender's final empty pass
    // comes after the last append.
    appending = false;
    sender.join();
    EXPECT_EQ(failures.load(), 0);
    // Every one of the 160 ids was handed out and marked, and none of them twice.
    EXPECT_EQ(marked.size(), static_cast<size_t>(kThreads * kEach));
    EXPECT_EQ(history->CountUnsent(), 0);
    std::set<std::string> ids;
    for (const HistoryEntry& entry : All(*history)) {
        ids.insert(entry.attempt.id);
    }
    EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kEach));
}

// Two histories opened on one path act as two stations. Even i values write through one and odd
// values through two, and each must list all ten attempts, s0 to s9.
TEST_P(HistoryTest, SharesOneFileBetweenTwoStations) {
    const std::string path = folder.File("history");
    auto one = Open(path);
    auto two = Open(path);
    ASSERT_NE(one, nullptr);
    ASSERT_NE(two, nullptr);
    std::string errorText;
    for (int i = 0; i < 10; ++i) {
        History& station = i % 2 == 0 ? *one : *two;
        ASSERT_TRUE(station.Append(MakeAttempt("s" + std::to_string(i), "S1",
                                               "2026-12-10T10:00:0" + std::to_string(i) + ".000Z"),
                                   errorText))
            << errorText;
    }
    // The same id from the other station is stored once.
    ASSERT_TRUE(two->Append(MakeAttempt("s0", "S1", "2026-12-10T10:00:00.000Z"), errorText));
    EXPECT_EQ(All(*one).size(), 10u);
    EXPECT_EQ(All(*two).size(), 10u);
    // The marks made through two are seen by one: 10 attempts minus 3 marked leaves 7.
    ASSERT_TRUE(two->MarkSent({"s0", "s1", "s2"}, {}, errorText)) << errorText;
    EXPECT_EQ(one->CountUnsent(), 7);
    Unsent unsent;
    ASSERT_TRUE(one->TakeUnsent(100, unsent, errorText)) << errorText;
    EXPECT_EQ(unsent.attempts.size(), 7u);
}

// The error must name the path, say that it cannot be created, and point to the --history FILE and
// --no-history options.
TEST_P(HistoryTest, RefusesAPlaceThatCannotHoldIt) {
    // A folder that cannot be made, whoever runs the test: its parent is a file.
    const std::string blocker = folder.File("not-a-folder");
    // The parent is an ordinary file, so creating blocker/klv fails regardless of the user's
    // permissions.
    std::ofstream(blocker) << "x";
    const std::string path = blocker + "/klv/history";
    std::string message = OpenFails(path);
    EXPECT_NE(message.find(path), std::string::npos) << message;
    EXPECT_NE(message.find("cannot be created"), std::string::npos) << message;
    EXPECT_NE(message.find("--history FILE, or --no-history"), std::string::npos) << message;
    // The history's place taken by a folder.
    std::filesystem::create_directories(folder.Dir() / "folder");
    message = OpenFails(folder.File("folder"));
    EXPECT_NE(message.find(folder.File("folder")), std::string::npos) << message;
    EXPECT_NE(message.find("--history FILE"), std::string::npos) << message;
}

TEST_P(HistoryTest, RefusesAFileThatIsNoHistory) {
    // The cases are binary bytes, plain text, and JSON lines of another shape. The explicit length
    // keeps the bytes after the embedded NUL.
    const std::vector<std::pair<const char*, std::string>> files = {
        {"garbage", std::string("\x13\x37\0\xff\xfe garbage bytes \x01\x02", 22)},
        {"text", "this is a shopping list\nmilk\n"},
        {"json of something else", "[1, 2, 3]\n{\"name\": \"x\"}\n"},
    };
    for (const auto& [name, contents] : files) {
        const std::string path = folder.File(name);
        std::ofstream(path, std::ios::binary) << contents;
        // Each refusal must name the path, call the file damaged or not a history, and advise
        // moving it aside.
        const std::string message = OpenFails(path);
        EXPECT_NE(message.find(path), std::string::npos) << name << ": " << message;
        EXPECT_NE(message.find("damaged or not a klvflash history"), std::string::npos)
            << name << ": " << message;
        EXPECT_NE(message.find("move it aside"), std::string::npos) << message;
    }
}

// Each case gets its own file, h0 and onward. After the change, both kinds of append must fail,
// and the message must name the path.
TEST_P(HistoryTest, RefusesToWriteWhereTheFileWasRemovedOrReplaced) {
    // A record written into a file that is no longer at its path would be lost without a
    // word: it must be refused, so that the station shows it and stops.
    struct Case {
        const char* name;
        // Changes the file at the path after the history has opened it.
        std::function<void(const std::string& path)> change;
        // Under Wine a removed file keeps its name until it is closed (Windows takes the
        // name away at once), and Windows refuses to replace a file that is open.
        bool onWindows;
    };
    const std::vector<Case> cases = {
        {"removed", [](const std::string& path) { std::filesystem::remove(path); }, false},
        {"moved away",
         [](const std::string& path) { std::filesystem::rename(path, path + ".old"); }, true},
        {"replaced by a copy",
         [](const std::string& path) {
             std::filesystem::copy_file(path, path + ".copy");
             std::filesystem::rename(path + ".copy", path);
         },
         false},
    };
    int n = 0;
    // On Windows, only the cases flagged onWindows run.
    for (const Case& c : cases) {
#ifdef _WIN32
        if (!c.onWindows) {
            continue;
        }
#endif
        const std::string path = folder.File(std::string("h") + std::to_string(n++));
        auto history = Open(path);
        ASSERT_NE(history, nullptr);
        std::string errorText;
        ASSERT_TRUE(
            history->Append(MakeAttempt("before", "S1", "2026-12-10T10:00:00.000Z"), errorText))
            << errorText;
        // Up to this point the history has written to the file successfully, so the refusals below
        // come only from the change.
        c.change(path);
        EXPECT_FALSE(
            history->Append(MakeAttempt("after", "S1", "2026-12-10T10:01:00.000Z"), errorText))
            << c.name;
        EXPECT_NE(errorText.find(path), std::string::npos) << c.name << ": " << errorText;
        EXPECT_NE(errorText.find("removed, renamed or replaced"), std::string::npos)
            << c.name << ": " << errorText;
        // The text is cleared so that the second check cannot pass on the first failure's message.
        errorText.clear();
        EXPECT_FALSE(history->AppendConfirmation(
            MakeConfirmation("c-after", "before", "2026-12-10T10:02:00.000Z"), errorText))
            << c.name;
        EXPECT_NE(errorText.find("removed, renamed or replaced"), std::string::npos)
            << c.name << ": " << errorText;
    }
}

// Runs every TEST_P once for each entry in Backends(), with test names taken from BackendName.
INSTANTIATE_TEST_SUITE_P(Backends, HistoryTest, ::testing::ValuesIn(Backends()), BackendName);

// An empty path means failure, with the reason in errorText. The path must end in the default
// history file name.
TEST(HistoryPathTest, DefaultIsAFileOfTheHistoryKind) {
    std::string errorText;
    const std::string path = DefaultHistoryPath(errorText);
    ASSERT_FALSE(path.empty()) << errorText;
    // ...klv/history.sqlite3 on Linux, ...\KLV\history.jsonl on Windows.
    EXPECT_TRUE(path.find("klv") != std::string::npos || path.find("KLV") != std::string::npos)
        << path;
    EXPECT_EQ(path.substr(path.size() - DefaultHistoryFileName().size()), DefaultHistoryFileName());
}

}  // namespace

}  // namespace klv::tools::testing
