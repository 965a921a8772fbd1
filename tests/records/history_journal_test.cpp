// The journal (the history of builds without SQLite) as files: lines another program can
// read, the ids the line's database holds beside it, a line cut short by a power loss.

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "tests/records/history_fixture.h"

namespace klv::tools::testing {

namespace {

// A file that cannot be opened streams nothing and gives "", so an absent file and an empty one
// look the same here.
std::string Contents(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

// The second Append of the same attempt adds no line, and repeating MarkSent for a1 adds no id, so
// both files hold each id once: "a1\nc1\n".
TEST(HistoryJournalTest, WritesOneLinePerRecordAndTheSentIdsBesideIt) {
    TempFolder folder;
    const std::string path = folder.File("history.jsonl");
    std::string errorText;
    auto history = OpenJournalHistory(path, errorText);
    ASSERT_NE(history, nullptr) << errorText;
    EXPECT_EQ(history->Description(), "journal " + path);
    const AttemptRecord attempt = MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z");
    const Confirmation confirmation = MakeConfirmation("c1", "a1", "2026-12-10T10:01:00.000Z");
    ASSERT_TRUE(history->Append(attempt, errorText)) << errorText;
    ASSERT_TRUE(history->AppendConfirmation(confirmation, errorText)) << errorText;
    ASSERT_TRUE(history->Append(attempt, errorText)) << errorText;
    EXPECT_EQ(Contents(path),
              AttemptRecordJson(attempt) + "\n" + ConfirmationJson(confirmation) + "\n");
    EXPECT_EQ(Contents(path + ".sent"), "");
    ASSERT_TRUE(history->MarkSent({"a1"}, {"c1"}, errorText)) << errorText;
    ASSERT_TRUE(history->MarkSent({"a1"}, {}, errorText)) << errorText;
    EXPECT_EQ(Contents(path + ".sent"), "a1\nc1\n");
}

TEST(HistoryJournalTest, StartsANewLineAfterOneCutShort) {
    TempFolder folder;
    const std::string path = folder.File("history.jsonl");
    const AttemptRecord before = MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z");
    const std::string torn = AttemptRecordJson(MakeAttempt("a2", "S1", "2026-12-10T10:05:00.000Z"));
    // Each temporary ofstream flushes and closes at the end of its statement, leaving half a
    // record with no newline, and a sent file whose last id "c" is cut short.
    std::ofstream(path, std::ios::binary) << AttemptRecordJson(before) << "\n"
                                          << torn.substr(0, torn.size() / 2);
    std::ofstream(path + ".sent", std::ios::binary) << "a1\nc";
    std::string errorText;
    auto history = OpenJournalHistory(path, errorText);
    ASSERT_NE(history, nullptr) << errorText;
    // a3 must start on a line of its own after the torn half. Query lists the newest start first:
    // a3 at 10:09, then a1 at 10:00. The torn a2 is not listed, and no unsent record remains once
    // a1 and a3 are both marked.
    ASSERT_TRUE(history->Append(MakeAttempt("a3", "S1", "2026-12-10T10:09:00.000Z"), errorText));
    ASSERT_TRUE(history->MarkSent({"a3"}, {}, errorText)) << errorText;
    std::vector<HistoryEntry> entries;
    ASSERT_TRUE(history->Query(HistoryFilter(), entries, errorText)) << errorText;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[0].attempt.id, "a3");
    EXPECT_EQ(entries[1].attempt.id, "a1");
    EXPECT_EQ(history->CountUnsent(), 0);
}

}  // namespace

}  // namespace klv::tools::testing
