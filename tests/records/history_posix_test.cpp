// The history in a folder the user may not write, with the system's permission bits.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>

#include "tests/records/history_fixture.h"

namespace klv::tools::testing {

namespace {

class HistoryPermissionTest : public ::testing::TestWithParam<Backend> {};

TEST_P(HistoryPermissionTest, RefusesWhatCannotBeWrittenAtOpen) {
    // Permission bits do not stop root, so every case below would open successfully.
    if (geteuid() == 0) {
        GTEST_SKIP() << "running as root, whom permission bits do not stop; the folder that "
                        "cannot be made (RefusesAPlaceThatCannotHoldIt) covers root";
    }
    struct Case {
        const char* name;
        bool existing;
        bool readOnlyFile;
        bool readOnlyFolder;
    };
    // Cases: a new history in a 0555 folder, an existing 0444 history in a 0555 folder, and an
    // existing 0444 history in a writable folder.
    for (const Case& c : {Case{"a new history in a read-only folder", false, false, true},
                          Case{"a history in a read-only folder", true, true, true},
                          Case{"a read-only history in a writable folder", true, true, false}}) {
        TempFolder folder;
        const std::string path = folder.File("history");
        // The history is created with one record, and the unique_ptr is released at the end of
        // this block, before any permission changes.
        if (c.existing) {
            std::string errorText;
            auto history = GetParam().open(path, errorText);
            ASSERT_NE(history, nullptr) << errorText;
            ASSERT_TRUE(
                history->Append(MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z"), errorText));
        }
        if (c.readOnlyFile) {
            // Every entry in the folder is made read-only, not just the named path, so any side
            // files the backend keeps beside the history are covered too.
            for (const auto& entry : std::filesystem::directory_iterator(folder.Dir())) {
                ASSERT_EQ(chmod(entry.path().c_str(), 0444), 0);
            }
        }
        if (c.readOnlyFolder) {
            ASSERT_EQ(chmod(folder.Dir().c_str(), 0555), 0);
        }
        std::string errorText;
        // Refusal must happen at open, with a message that names the path, says why, and gives
        // both ways out.
        EXPECT_EQ(GetParam().open(path, errorText), nullptr) << c.name;
        EXPECT_NE(errorText.find(path), std::string::npos) << c.name << ": " << errorText;
        EXPECT_NE(errorText.find("cannot be written"), std::string::npos)
            << c.name << ": " << errorText;
        EXPECT_NE(errorText.find("Give a writable file with --history FILE, or --no-history"),
                  std::string::npos)
            << c.name << ": " << errorText;
    }
}

INSTANTIATE_TEST_SUITE_P(Backends, HistoryPermissionTest, ::testing::ValuesIn(Backends()),
                         BackendName);

// The XDG state folder when it is set (and absolute), else the one under the home folder.
TEST(HistoryPathPosixTest, FollowsTheStateFolderOfTheUser) {
    // The original values are saved, and the null pointers record whether each was set, so unset
    // and empty can be restored apart.
    const char* home = std::getenv("HOME");
    const char* state = std::getenv("XDG_STATE_HOME");
    const std::string savedHome = home != nullptr ? home : "";
    const std::string savedState = state != nullptr ? state : "";
    const std::string name = DefaultHistoryFileName();
    struct Case {
        const char* home;
        const char* state;
        std::string expected;
    };
    // With HOME=/home/mara, an absolute XDG_STATE_HOME /var/state gives /var/state/klv/NAME. An
    // unset or relative one falls back to /home/mara/.local/state/klv/NAME. With neither variable,
    // the path is empty and errorText points to --history FILE.
    for (const Case& c : {Case{"/home/mara", "/var/state", "/var/state/klv/" + name},
                          Case{"/home/mara", nullptr, "/home/mara/.local/state/klv/" + name},
                          Case{"/home/mara", "relative", "/home/mara/.local/state/klv/" + name},
                          Case{nullptr, nullptr, ""}}) {
        c.home != nullptr ? setenv("HOME", c.home, 1) : unsetenv("HOME");
        c.state != nullptr ? setenv("XDG_STATE_HOME", c.state, 1) : unsetenv("XDG_STATE_HOME");
        std::string errorText;
        EXPECT_EQ(DefaultHistoryPath(errorText), c.expected);
        if (c.expected.empty()) {
            EXPECT_NE(errorText.find("--history FILE"), std::string::npos) << errorText;
        }
    }
    // Only non-fatal EXPECTs come before this, so the environment is always restored for later
    // tests.
    home != nullptr ? setenv("HOME", savedHome.c_str(), 1) : unsetenv("HOME");
    state != nullptr ? setenv("XDG_STATE_HOME", savedState.c_str(), 1) : unsetenv("XDG_STATE_HOME");
}

}  // namespace

}  // namespace klv::tools::testing
