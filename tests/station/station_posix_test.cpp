// The station against the system: its log under a file size limit that stops a write part
// way (as a full disk does) and shared by two stations at the same time, in child processes;
// the identity of a wired port however it is named.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "tools/station/instrument_source.h"
#include "tools/station/station_log.h"

namespace klv::tools {

namespace {

class LogFolder {
  public:
    LogFolder()
        : dir(std::filesystem::temp_directory_path() /
              ("klv-station-log-posix-" + std::to_string(::getpid()))) {
        std::filesystem::create_directories(dir);
    }
    ~LogFolder() { std::filesystem::remove_all(dir); }
    std::string Path() const { return (dir / "bench.jsonl").string(); }

  private:
    const std::filesystem::path dir;
};

// Runs body in a child process; its exit status (0 when body returned true).
int InChild(const std::function<bool()>& body) {
    const pid_t child = fork();
    if (child == 0) {
        _exit(body() ? 0 : 1);
    }
    int status = 0;
    waitpid(child, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::vector<std::string> Lines(const std::string& path) {
    std::ifstream in(path);
    std::vector<std::string> lines;
    std::string line;
    while (std::getline(in, line)) {
        lines.push_back(line);
    }
    return lines;
}

AttemptRecord Record(const std::string& port, size_t versionBytes) {
    AttemptRecord r;
    r.started = "2026-12-10T14:03:07.250Z";
    r.port = port;
    r.serial = "SIM0";
    r.versions = {std::string(versionBytes, 'V')};
    return r;
}

bool SetFileSizeLimit(rlim_t bytes) {
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    return setrlimit(RLIMIT_FSIZE, &limit) == 0;
}

// A write that stops part way leaves nothing of its record: the next record starts on a line
// of its own, and the failed one is reported, not taken for stored.
TEST(StationLogPosix, ARecordCutShortByTheFileSizeLimitLeavesNothing) {
    const LogFolder folder;
    const std::string path = folder.Path();
    {
        std::ofstream earlier(path);
        earlier << "{\"earlier\":true}\n";
    }
    const rlim_t before = std::filesystem::file_size(path);
    const int status = InChild([&] {
        StationLog log;
        std::string error;
        if (!log.Open(path, error)) {
            return false;
        }
        if (!SetFileSizeLimit(before + 100)) {
            return false;
        }
        const bool cutShort = log.AppendLine(AttemptRecordJson(Record("cut", 1000)), error);
        const bool errorSaid = !error.empty();
        // Room again, as after the operator freed the disk.
        SetFileSizeLimit(RLIM_INFINITY);
        std::string laterError;
        const bool later = log.AppendLine(AttemptRecordJson(Record("later", 10)), laterError);
        return !cutShort && errorSaid && later;
    });
    EXPECT_EQ(status, 0);
    const std::vector<std::string> lines = Lines(path);
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "{\"earlier\":true}");
    EXPECT_EQ(nlohmann::json::parse(lines[1])["port"], "later");
}

// Two stations on one PC may share a log: records well over a pipe's or a buffer's size from
// both land whole, one per line.
TEST(StationLogPosix, TwoProcessesAppendingLargeRecordsNeverMixTheirLines) {
    const LogFolder folder;
    const std::string path = folder.Path();
    constexpr int kRecords = 300;
    std::vector<pid_t> children;
    for (const char* name : {"first", "second"}) {
        const pid_t child = fork();
        if (child == 0) {
            StationLog log;
            std::string error;
            bool ok = log.Open(path, error);
            for (int i = 0; ok && i < kRecords; ++i) {
                ok = log.Append(Record(name, 9000 + i));
            }
            _exit(ok ? 0 : 1);
        }
        children.push_back(child);
    }
    for (const pid_t child : children) {
        int status = 0;
        waitpid(child, &status, 0);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    int whole = 0;
    for (const std::string& line : Lines(path)) {
        const nlohmann::json json = nlohmann::json::parse(line, nullptr, false);
        EXPECT_FALSE(json.is_discarded()) << line.substr(0, 80);
        whole += json.is_discarded() ? 0 : 1;
    }
    EXPECT_EQ(whole, 2 * kRecords);
}

// --port /dev/serial/by-id/... and --port /dev/ttyACM0 are one instrument: a link names the
// device it points to; two devices, or a file that is no device, stay apart.
TEST(PortIdentity, ALinkAndItsDeviceAreOnePortAndTwoDevicesAreTwo) {
    const LogFolder folder;
    const std::filesystem::path dir = std::filesystem::path(folder.Path()).parent_path();
    std::filesystem::create_symlink("/dev/null", dir / "by-id-link");
    std::ofstream(dir / "plain") << "x";
    EXPECT_EQ(PortIdentity((dir / "by-id-link").string()), PortIdentity("/dev/null"));
    EXPECT_NE(PortIdentity("/dev/null"), PortIdentity("/dev/zero"));
    EXPECT_NE(PortIdentity((dir / "plain").string()), PortIdentity("/dev/null"));
    EXPECT_NE(PortIdentity((dir / "missing").string()), PortIdentity((dir / "plain").string()));
}

}  // namespace

}  // namespace klv::tools
