// The history in a folder the user may not write, with the system's permission bits.

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "tests/records/history_fixture.h"

namespace klv::tools::testing {

namespace {

class HistoryPermissionTest : public ::testing::TestWithParam<Backend> {};

TEST_P(HistoryPermissionTest, RefusesWhatCannotBeWrittenAtOpen) {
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
    for (const Case& c : {Case{"a new history in a read-only folder", false, false, true},
                          Case{"a history in a read-only folder", true, true, true},
                          Case{"a read-only history in a writable folder", true, true, false}}) {
        TempFolder folder;
        const std::string path = folder.File("history");
        if (c.existing) {
            std::string errorText;
            auto history = GetParam().open(path, errorText);
            ASSERT_NE(history, nullptr) << errorText;
            ASSERT_TRUE(
                history->Append(MakeAttempt("a1", "S1", "2026-12-10T10:00:00.000Z"), errorText));
        }
        if (c.readOnlyFile) {
            for (const auto& entry : std::filesystem::directory_iterator(folder.Dir())) {
                ASSERT_EQ(chmod(entry.path().c_str(), 0444), 0);
            }
        }
        if (c.readOnlyFolder) {
            ASSERT_EQ(chmod(folder.Dir().c_str(), 0555), 0);
        }
        std::string errorText;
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

}  // namespace

}  // namespace klv::tools::testing
