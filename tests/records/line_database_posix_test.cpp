// The line's database natively only: where the password comes from when the URL has none
// (the driver's client library reads PGPASSWORD and the password file itself; a Windows
// program under Wine does not hand its environment to that library), a server that
// accepts and never answers, a system without the driver.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "tests/records/line_database_fixture.h"

namespace klv::tools {
namespace {

void SetEnv(const char* name, const std::string& value) {
    if (value.empty()) {
        unsetenv(name);
    } else {
        setenv(name, value.c_str(), 1);
    }
}

TEST_F(LineDatabaseTest, PasswordComesFromTheEnvironmentOrThePasswordFile) {
    const std::string savedPassword = Env("PGPASSWORD");
    const std::string savedFile = Env("PGPASSFILE");
    DatabaseAddress address = address_;
    address.password.clear();
    const std::string file = testing::TempDir() + "klv-pgpass";
    {
        std::ofstream out(file);
        out << "# the test's\n"
            << "otherhost:*:*:*:wrong\n"
            << address.host << ":" << address.port << ":*:" << address.user << ":"
            << address_.password << "\n";
    }
    std::ofstream(file + "-empty").close();
    // The client library skips a password file that others may read.
    for (const std::string& path : {file, file + "-empty"}) {
        std::filesystem::permissions(
            path, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
    }
    DatabaseError error;

    SetEnv("PGPASSFILE", file + "-empty");
    SetEnv("PGPASSWORD", "");
    EXPECT_EQ(ConnectLineDatabase(address, error), nullptr);
    EXPECT_EQ(error.problem, DatabaseProblem::Refused) << error.text;

    SetEnv("PGPASSWORD", address_.password);
    EXPECT_NE(ConnectLineDatabase(address, error), nullptr) << error.text;

    SetEnv("PGPASSWORD", "");
    SetEnv("PGPASSFILE", file);
    EXPECT_NE(ConnectLineDatabase(address, error), nullptr) << error.text;

    SetEnv("PGPASSWORD", savedPassword);
    SetEnv("PGPASSFILE", savedFile);
    std::remove(file.c_str());
    std::remove((file + "-empty").c_str());
}

TEST_F(LineDatabaseTest, SilentServerIsUnreachableAfterTheLoginTimeout) {
    // A port that takes the connection and never says a word, as a hung server or a
    // firewall that swallows packets does.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof where;
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&where), length), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&where), &length), 0);
    DatabaseAddress address = address_;
    address.port = ntohs(where.sin_port);
    DatabaseError error;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(ConnectLineDatabase(address, error), nullptr);
    const auto took = std::chrono::steady_clock::now() - start;
    close(listener);
    EXPECT_EQ(error.problem, DatabaseProblem::Unreachable) << error.text;
    EXPECT_GE(took, std::chrono::seconds(2));
    EXPECT_LT(took, std::chrono::seconds(10));
}

// Run by ctest in a process of its own with ODBCSYSINI naming an empty folder (unixODBC
// reads its list of drivers once per process): a system without the PostgreSQL driver.
TEST(NoDriver, IsNamedWithWhatToInstall) {
    if (Env("KLV_TEST_NO_DRIVER").empty()) {
        GTEST_SKIP() << "ctest runs this one with ODBCSYSINI set to an empty folder";
    }
    DatabaseAddress address;
    address.user = "klv";
    address.host = "127.0.0.1";
    address.database = "klvline";
    DatabaseError error;
    EXPECT_EQ(ConnectLineDatabase(address, error), nullptr);
    EXPECT_EQ(error.problem, DatabaseProblem::NoDriver) << error.text;
    EXPECT_NE(error.text.find("install the PostgreSQL ODBC driver (Debian: odbc-postgresql; "
                              "Windows: the psqlODBC driver, 64-bit)"),
              std::string::npos)
        << error.text;
}

}  // namespace
}  // namespace klv::tools
