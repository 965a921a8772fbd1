// klvflash's configuration files, run in-process with the files in a temporary folder:
// which value is in force and where it came from, the files it refuses, and the line's
// trust policy that neither the command line nor the user file can weaken.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "package/package_signing.h"
#include "package/package_writer.h"
#include "package/testing/fake_package_resource.h"
#include "tools/core/exit_status.h"
#include "tools/klvflash/config_files.h"
#include "tools/klvflash/flash_options.h"
#include "tools/klvflash/klvflash_app.h"

namespace klv::tools {
namespace {

namespace fs = std::filesystem;
using ::testing::AllOf;
using ::testing::HasSubstr;
using ::testing::Not;

const std::string kNoPort = "/dev/klv-no-such-port";

std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

struct Ran {
    int status = -1;
    std::string out;
    std::string err;
};

// A fresh folder with system/ and user/ in it, removed at the end.
class ConfigTest : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        root_ = fs::temp_directory_path() / ("klv-config-" + std::to_string(random()));
        fs::create_directories(root_ / "system");
        fs::create_directories(root_ / "user");
        paths_.system = (root_ / "system" / "klvflash.conf").string();
        paths_.user = (root_ / "user" / "klvflash.conf").string();
    }
    void TearDown() override {
        SetFakeEmbeddedPackage(nullptr, 0);
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }

    std::string Path(const std::string& name) const { return (root_ / name).string(); }

    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static void Write(const std::string& path, const std::vector<uint8_t>& bytes) {
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
    }

    Ran Run(std::vector<std::string> args) const {
        args.insert(args.begin(), "klvflash");
        std::FILE* out = std::tmpfile();
        std::FILE* err = std::tmpfile();
        Ran ran;
        ran.status = RunKlvflash(args, ToolStreams{out, err, 0, paths_});
        ran.out = ReadAll(out);
        ran.err = ReadAll(err);
        std::fclose(out);
        std::fclose(err);
        return ran;
    }

    // The options in force, or the refusal's text.
    std::string Parse(std::vector<std::string> args, FlashOptions& o) const {
        args.insert(args.begin(), "klvflash");
        std::FILE* out = std::tmpfile();
        const auto ended = ParseFlashOptions(args, o, out, paths_);
        std::fclose(out);
        return ended ? "ended " + std::to_string(ended->status) + ": " + ended->refusal : "";
    }

    // --show-config's row of one setting: its value and its origin.
    std::pair<std::string, std::string> Row(const std::string& shown, const std::string& name) {
        std::istringstream lines(shown);
        for (std::string line; std::getline(lines, line);) {
            if (line.rfind(name + "  ", 0) == 0) {
                static const std::regex columns("^(\\S+) {2,}(.*?) {2,}(.*)$");
                std::smatch match;
                EXPECT_TRUE(std::regex_match(line, match, columns)) << line;
                return {match[2], match[3]};
            }
        }
        ADD_FAILURE() << "no row for " << name << " in:\n" << shown;
        return {};
    }

    fs::path root_;
    ConfigPaths paths_;
};

TEST_F(ConfigTest, CommandLineGoesOverUserFileOverSystemFile) {
    Write(paths_.system,
          "# the line's settings\n"
          "wait = 10\n"
          "package = /srv/line/release.klvpkg\n"
          "trace = true\n"
          "port = [/dev/ttyUSB7]\n");
    Write(paths_.user, "wait = 20\ntrace = false\n");

    FlashOptions o;
    ASSERT_EQ(Parse({"--wait", "30"}, o), "");
    EXPECT_EQ(o.waitSeconds, 30);
    EXPECT_EQ(o.packagePath, "/srv/line/release.klvpkg");
    EXPECT_TRUE(o.packageGiven);
    EXPECT_FALSE(o.trace);
    EXPECT_EQ(o.ports, std::vector<std::string>{"/dev/ttyUSB7"});

    const Ran shown = Run({"--wait", "30", "--show-config"});
    ASSERT_EQ(shown.status, kExitOk) << shown.err;
    struct Expected {
        const char* name;
        std::string value;
        std::string origin;
    };
    const Expected rows[] = {
        {"wait", "30", "command line"},
        {"package", "/srv/line/release.klvpkg", paths_.system + ", line 3"},
        {"trace", "false", paths_.user + ", line 2"},
        {"port", "/dev/ttyUSB7", paths_.system + ", line 5"},
        {"json", "false", "default"},
        {"log", "(none)", "default"},
        {"count", "0", "default"},
    };
    for (const Expected& row : rows) {
        EXPECT_EQ(Row(shown.out, row.name), std::make_pair(row.value, row.origin)) << row.name;
    }
    // One aligned row per setting; nothing for one run only or for the tests.
    EXPECT_THAT(shown.out, AllOf(Not(HasSubstr("x-sys-root")), Not(HasSubstr("\nhelp ")),
                                 Not(HasSubstr("\nyes ")), Not(HasSubstr("show-config"))));
    // The column of wait's value, found on wait's own row (a temporary path elsewhere in
    // the output may hold the same digits).
    const size_t lineStart = shown.out.rfind("\nwait  ") + 1;
    ASSERT_NE(lineStart, 0u) << shown.out;
    const size_t column = shown.out.find("30", lineStart) - lineStart;
    std::istringstream lines(shown.out);
    for (std::string line; std::getline(lines, line) && !line.empty();) {
        EXPECT_EQ(line.find_first_not_of(' ', line.find(' ')), column) << line;
    }
    EXPECT_THAT(shown.out, HasSubstr("system file: " + paths_.system + " (read)"));
}

TEST_F(ConfigTest, MissingFilesLeaveTheDefaults) {
    const Ran shown = Run({"--show-config"});
    ASSERT_EQ(shown.status, kExitOk) << shown.err;
    EXPECT_EQ(Row(shown.out, "wait"), std::make_pair(std::string("0"), std::string("default")));
    EXPECT_THAT(shown.out, HasSubstr(paths_.user + " (not present)"));
}

TEST_F(ConfigTest, ListsAreRepeatableValuesAndTheCommandLineReplacesThem) {
    Write(paths_.system,
          "trust = [\"/keys/a b.pub\",\n"
          "         /keys/c.pub]   # two keys\n"
          "station = true\n");
    FlashOptions o;
    ASSERT_EQ(Parse({}, o), "");
    EXPECT_EQ(o.trust.trust, (std::vector<std::string>{"/keys/a b.pub", "/keys/c.pub"}));
    EXPECT_TRUE(o.station);
}

TEST_F(ConfigTest, CommandLineThatExcludesAFileSettingSetsItAside) {
    Write(paths_.system, "station = true\nport = [/dev/ttyUSB7]\n");
    FlashOptions o;
    ASSERT_EQ(Parse({"--list"}, o), "");
    EXPECT_TRUE(o.list);
    EXPECT_FALSE(o.station);
    EXPECT_TRUE(o.ports.empty());
}

// --count needs --station: the line's station = true serves it, nothing else does.
TEST_F(ConfigTest, WhatAnOptionNeedsMayComeFromAFile) {
    FlashOptions o;
    EXPECT_EQ(Parse({"--count", "5"}, o),
              "ended 64: --count requires --station: add it, or leave out --count");

    Write(paths_.system, "station = true\n");
    FlashOptions fromFile;
    ASSERT_EQ(Parse({"--count", "5"}, fromFile), "");
    EXPECT_TRUE(fromFile.station);
    EXPECT_EQ(fromFile.count, 5);
}

// A file that is present but unusable ends the run at once, naming the file, the line
// and what to do.
TEST_F(ConfigTest, FaultyFileIsRefused) {
    struct Case {
        const char* text;
        int status;
        std::vector<std::string> said;
    };
    const Case cases[] = {
        {"station\n", kExitUsage, {"line 1", "is not a setting; write NAME = VALUE"}},
        {"[klvflash]\nwait = 3\n", kExitUsage, {"line 1", "sections"}},
        {"trust = [/a.pub,\n/b.pub\n", kExitUsage, {"line 1", "not closed; end it with ]"}},
        {"package = \"/x.klvpkg\n", kExitUsage, {"line 1", "not closed"}},
        {"= 3\n", kExitUsage, {"line 1", "no setting name"}},
        {"# comment\n\nbogus = 1\n", kExitUsage, {"line 3", "bogus is no option of klvflash"}},
        {"x-sys-root = /tmp\n", kExitUsage, {"x-sys-root is no option"}},
        {"yes = true\n", kExitUsage, {"yes asks for one run", "give --yes on the command line"}},
        {"list = true\n", kExitUsage, {"list asks for one run"}},
        {"help = true\n", kExitUsage, {"help asks for one run"}},
        {"show-config = true\n", kExitUsage, {"show-config asks for one run"}},
        {"export-package = /tmp/p\n", kExitUsage, {"export-package asks for one run"}},
        {"package = \"\"\n", kExitUsage, {"package has an empty value"}},
        {"port =\n", kExitUsage, {"port has an empty value"}},
        {"trust = []\n", kExitUsage, {"trust has an empty value"}},
        {"station = yes\n", kExitUsage, {"station is true or false"}},
        {"package = /a /b\n", kExitUsage, {"package takes one value, not 2", "quotes"}},
        {"wait = 1\nwait = 2\n", kExitUsage, {"line 2", "wait is set again (first on line 1)"}},
        {"wait = 2s\n", kExitUsage, {"wait = 2s", "not a whole number of seconds"}},
        {"count = 0\nstation = true\n", kExitUsage, {"count = 0", "not a whole number"}},
        {"again = true\n", kExitUsage, {"again needs station", "set it too"}},
    };
    for (const Case& c : cases) {
        for (const bool system : {true, false}) {
            const std::string& path = system ? paths_.system : paths_.user;
            fs::remove(paths_.system);
            fs::remove(paths_.user);
            Write(path, c.text);
            const Ran ran = Run({"--port", kNoPort, "--yes"});
            EXPECT_EQ(ran.status, c.status) << c.text;
            EXPECT_THAT(ran.err, HasSubstr("klvflash: " + path)) << c.text;
            for (const std::string& said : c.said) {
                EXPECT_THAT(ran.err, HasSubstr(said)) << c.text;
            }
        }
    }
}

TEST_F(ConfigTest, FileThatIsNoFileIsRefused) {
    fs::create_directories(paths_.user);
    const Ran ran = Run({"--show-config"});
    EXPECT_EQ(ran.status, kExitUnreadable);
    EXPECT_THAT(ran.err,
                AllOf(HasSubstr(paths_.user), HasSubstr("is a directory"), HasSubstr("remove it")));
}

TEST_F(ConfigTest, WindowsLineEndsAndByteOrderMarkAreRead) {
    Write(paths_.user, "\xEF\xBB\xBFwait = 7\r\ntrace = true\r\n");
    FlashOptions o;
    ASSERT_EQ(Parse({}, o), "");
    EXPECT_EQ(o.waitSeconds, 7);
    EXPECT_TRUE(o.trace);
}

TEST(MaskPasswords, HidesThePasswordOfEveryUrl) {
    const std::pair<std::string, std::string> cases[] = {
        {"postgresql://klv:s3cret@db.line:5432/records",
         "postgresql://klv:***@db.line:5432/records"},
        {"postgresql://klv@db.line/records", "postgresql://klv@db.line/records"},
        {"postgresql://db.line:5432/records", "postgresql://db.line:5432/records"},
        {"a=postgresql://u:p@h b=mysql://x:y%40z@w", "a=postgresql://u:***@h b=mysql://x:***@w"},
        {"/srv/line:3/me@host", "/srv/line:3/me@host"},
    };
    for (const auto& [given, shown] : cases) {
        EXPECT_EQ(MaskPasswords(given), shown);
    }
}

TEST_F(ConfigTest, ShowConfigNeverPrintsAPassword) {
    Write(paths_.system, "package = \"postgresql://klv:s3cret@db.line:5432/records\"\n");
    const Ran shown = Run({"--show-config"});
    ASSERT_EQ(shown.status, kExitOk) << shown.err;
    EXPECT_THAT(shown.out, HasSubstr("postgresql://klv:***@db.line:5432/records"));
    EXPECT_THAT(shown.out, Not(HasSubstr("s3cret")));

    Write(paths_.system, "station = postgresql://klv:s3cret@db.line/records\n");
    const Ran refused = Run({"--show-config"});
    EXPECT_EQ(refused.status, kExitUsage);
    EXPECT_THAT(refused.err, AllOf(HasSubstr("klv:***@db.line"), Not(HasSubstr("s3cret"))));
}

// Keys and packages made for the run: signed by k1, by k2, unsigned with a digest, and
// without digest.
class TrustPolicyTest : public ConfigTest {
  protected:
    void SetUp() override {
        ConfigTest::SetUp();
        for (const char* name : {"k1", "k2"}) {
            std::string error;
            auto key = package::KeyPair::Generate(error);
            ASSERT_TRUE(key) << error;
            ASSERT_TRUE(key->Save(Path(std::string(name) + ".key"),
                                  Path(std::string(name) + ".pub"), false, error))
                << error;
            package::PackageContents contents = Contents();
            contents.signer = key->Signer();
            Write(Path(std::string("signed-") + name + ".klvpkg"), package::BuildPackage(contents));
        }
        unsigned_ = package::BuildPackage(Contents());
        Write(Path("unsigned.klvpkg"), unsigned_);
        package::PackageContents bare = Contents();
        bare.digest = false;
        Write(Path("nodigest.klvpkg"), package::BuildPackage(bare));
    }

    static package::PackageContents Contents() {
        package::PackageContents contents;
        contents.image1 = std::vector<uint8_t>(64, 0x11);
        contents.image2 = std::vector<uint8_t>(16, 0x51);
        contents.modelIds = {{'K', 'L', 'V', '2'}};
        contents.usbIds = {{0x0ABC, 0x1234}};
        contents.versionPrefixes = {"R20P-03."};
        contents.versionText = "V1";
        return contents;
    }

    // {k1}, {signed-k2}, ... as the paths of this run's files.
    std::vector<std::string> Expand(const std::vector<std::string>& args) const {
        std::vector<std::string> expanded;
        for (std::string arg : args) {
            static const std::regex placeholder("\\{([a-z0-9-]+)\\}");
            std::smatch match;
            while (std::regex_search(arg, match, placeholder)) {
                const std::string name = match[1];
                const std::string file =
                    name.rfind("k", 0) == 0 ? Path(name + ".pub") : Path(name + ".klvpkg");
                arg = match.prefix().str() + file + match.suffix().str();
            }
            expanded.push_back(arg);
        }
        return expanded;
    }

    std::vector<uint8_t> unsigned_;
};

TEST_F(TrustPolicyTest, SystemFilePolicyCannotBeWeakened) {
    struct Case {
        const char* name;
        std::string system;
        std::string user;
        std::vector<std::string> args;
        int status;
        std::vector<std::string> said;
    };
    // An accepted package goes on to the port, which does not exist: 80 shows that
    // the trust checks let it through.
    const Case cases[] = {
        {"the line's key installs",
         "trust = [{k1}]\n",
         "",
         {"--package", "{signed-k1}"},
         kExitPortUnusable,
         {}},
        {"another signer is refused",
         "trust = [{k1}]\n",
         "",
         {"--package", "{signed-k2}"},
         kExitPackageUnusable,
         {"signed by another key",
          "not by one given with trust in " + paths_.system + ", line 1 (the line's policy)"}},
        {"an unsigned package is refused",
         "trust = [{k1}]\n",
         "",
         {"--package", "{unsigned}"},
         kExitPackageUnusable,
         {"not signed", "the line's policy"}},
        {"the command line adds a key",
         "trust = [{k1}]\n",
         "",
         {"--package", "{signed-k2}", "--trust", "{k2}"},
         kExitUsage,
         {"--trust on the command line names the key", "which the line does not trust",
          paths_.system + ", line 1 trusts only", "the line's policy"}},
        {"the user file adds a key",
         "trust = [{k1}]\n",
         "\n\ntrust = [{k2}]\n",
         {"--package", "{signed-k2}"},
         kExitUsage,
         {"trust in " + paths_.user + ", line 3 names the key", "does not trust"}},
        {"the command line narrows to one of the line's keys",
         "trust = [{k1}, {k2}]\n",
         "",
         {"--package", "{signed-k2}", "--trust", "{k1}"},
         kExitPackageUnusable,
         {"signed by another key", "--trust on the command line (within the line's policy"}},
        {"the narrowed key installs",
         "trust = [{k1}, {k2}]\n",
         "",
         {"--package", "{signed-k1}", "--trust", "{k1}"},
         kExitPortUnusable,
         {}},
        {"a required digest cannot be left out",
         "require-digest = true\n",
         "",
         {"--package", "{nodigest}"},
         kExitPackageUnusable,
         {"carries no digest",
          "(require-digest in " + paths_.system + ", line 1: the line's policy)"}},
        {"a required digest cannot be turned off",
         "require-digest = true\n",
         "",
         {"--package", "{unsigned}", "--require-digest=false"},
         kExitUsage,
         {"--require-digest on the command line turns off the digest", paths_.system,
          "the line's policy"}},
        {"nor by the user file",
         "require-digest = true\n",
         "require-digest = false\n",
         {"--package", "{unsigned}"},
         kExitUsage,
         {"require-digest in " + paths_.user + ", line 1 turns off"}},
        {"a required digest is met",
         "require-digest = true\n",
         "",
         {"--package", "{unsigned}"},
         kExitPortUnusable,
         {}},
        // The user file is the user's own, not the line's policy: the command line goes over it.
        {"without system keys the command line replaces the user's",
         "",
         "trust = [{k1}]\n",
         {"--package", "{signed-k2}", "--trust", "{k2}"},
         kExitPortUnusable,
         {}},
        {"the user's keys are checked too",
         "",
         "trust = [{k1}]\n",
         {"--package", "{signed-k2}"},
         kExitPackageUnusable,
         {"not by one given with trust"}},
        {"the line's keys check the built-in package",
         "trust = [{k1}]\n",
         "",
         {},
         kExitPackageUnusable,
         {"not signed", "the line's policy"}},
    };
    SetFakeEmbeddedPackage(unsigned_.data(), static_cast<uint32_t>(unsigned_.size()));
    for (const Case& c : cases) {
        fs::remove(paths_.system);
        fs::remove(paths_.user);
        if (!c.system.empty()) {
            Write(paths_.system, Expand({c.system}).front());
        }
        if (!c.user.empty()) {
            Write(paths_.user, Expand({c.user}).front());
        }
        std::vector<std::string> args = Expand(c.args);
        args.insert(args.end(), {"--port", kNoPort, "--yes"});
        const Ran ran = Run(args);
        EXPECT_EQ(ran.status, c.status) << c.name << "\n" << ran.out << ran.err;
        for (const std::string& said : c.said) {
            EXPECT_THAT(ran.out + ran.err, HasSubstr(said)) << c.name;
        }
    }
}

TEST_F(TrustPolicyTest, ShowConfigSaysWhatTheLineRequires) {
    Write(paths_.system, Expand({"require-digest = true\ntrust = [{k1}]\n"}).front());
    const Ran shown = Run({"--show-config"});
    ASSERT_EQ(shown.status, kExitOk) << shown.err;
    EXPECT_EQ(Row(shown.out, "trust"),
              std::make_pair(Path("k1.pub"), paths_.system + ", line 2 (the line's policy)"));
    EXPECT_EQ(Row(shown.out, "require-digest"),
              std::make_pair(std::string("true"), paths_.system + ", line 1 (the line's policy)"));
}

}  // namespace
}  // namespace klv::tools
