/*
 * Gives the history tests a throwaway folder, sample attempt and confirmation records with fixed
 * contents, and the kinds of history that a parameterized test runs the same cases over. Backends
 * builds that list when called: the SQLite history is included only in builds that define
 * KLV_HAVE_SQLITE, and the journal is always included. PrintTo and BackendName let gtest show each
 * kind by its name in failure output and in the generated test names.
 */
#pragma once
// The local history's tests: a folder of their own, records to store, and the two kinds of
// history to run the same cases over.

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "tools/records/history_backends.h"

namespace klv::tools::testing {

// A fresh folder under the system's temporary folder, removed with everything in it.
class TempFolder {
  public:
    // create_directories without an error_code throws on failure, so a folder that cannot be made
    // fails the test right here instead of in a later step.
    TempFolder()
        : dir_(std::filesystem::temp_directory_path() / ("klv-history-test-" + NewUuid())) {
        std::filesystem::create_directories(dir_);
    }
    // Owner permissions are added back to the folder itself first, because the tests may chmod it
    // to 0555, and remove_all cannot delete entries inside a folder that cannot be written.
    // Read-only files inside need no such step, since removing them depends on the folder. The
    // error_code overloads keep the destructor from throwing.
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::permissions(dir_, std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::add, ignored);
        std::filesystem::remove_all(dir_, ignored);
    }
    // A copy would remove the same folder a second time.
    TempFolder(const TempFolder&) = delete;
    TempFolder& operator=(const TempFolder&) = delete;

    const std::filesystem::path& Dir() const { return dir_; }
    std::string File(const std::string& name) const { return (dir_ / name).string(); }

  private:
    const std::filesystem::path dir_;
};

// Only id, serial, start time and result vary. ended equals started, and a resultCode of 0 gives
// "updated" while any other code gives the failure text. vendorId 0x1234 reads back as 4660 in
// SQLite, and 0.5 and 12.25 are exact binary fractions, so they print back unchanged.
inline AttemptRecord MakeAttempt(const std::string& id, const std::string& serial,
                                 const std::string& started, int resultCode = 0) {
    AttemptRecord record;
    record.id = id;
    record.station = "bench-2";
    record.operatorName = "mara";
    record.tool = "klvflash 1.4.0";
    record.started = started;
    record.ended = started;
    record.port = "/dev/ttyACM0";
    record.vendorId = 0x1234;
    record.productId = 0x5678;
    record.serial = serial;
    record.model = "00A1";
    record.versions = {"1.0.0", "boot 2"};
    record.packageName = "demo.klvpkg";
    record.packageSha256 = std::string(64, 'a');
    record.packageVersion = "2.1";
    record.packageSigner = "ab12cd";
    record.resultCode = resultCode;
    record.resultText = resultCode == 0 ? "updated" : "the instrument did not answer";
    record.phaseSeconds = {{"connect", 0.5}, {"transfer", 12.25}};
    return record;
}

// The serial stays "S1" whatever attempt is named, and changed is true, which SQLite stores as 1.
inline Confirmation MakeConfirmation(const std::string& id, const std::string& attemptId,
                                     const std::string& at) {
    Confirmation confirmation;
    confirmation.id = id;
    confirmation.attemptId = attemptId;
    confirmation.station = "bench-2";
    confirmation.at = at;
    confirmation.serial = "S1";
    confirmation.model = "00A1";
    confirmation.versions = {"2.1.0", "boot 2"};
    confirmation.changed = true;
    return confirmation;
}

// One kind of history, opened on a path.
struct Backend {
    std::string name;
    // Tests expect a null result on failure, with the reason left in errorText.
    std::function<std::unique_ptr<History>(const std::string& path, std::string& errorText)> open;
};

inline void PrintTo(const Backend& backend, std::ostream* out) {
    *out << backend.name;
}

inline std::vector<Backend> Backends() {
    std::vector<Backend> backends;
#ifdef KLV_HAVE_SQLITE
    backends.push_back({"sqlite", [](const std::string& path, std::string& errorText) {
                            SqliteHistoryOptions options;
                            options.busyTimeoutMs = 2000;
                            return OpenSqliteHistory(path, options, errorText);
                        }});
#endif
    backends.push_back({"journal", [](const std::string& path, std::string& errorText) {
                            return OpenJournalHistory(path, errorText);
                        }});
    return backends;
}

// The returned name becomes part of each generated test name, e.g. "sqlite" or "journal".
inline std::string BackendName(const ::testing::TestParamInfo<Backend>& info) {
    return info.param.name;
}

}  // namespace klv::tools::testing
