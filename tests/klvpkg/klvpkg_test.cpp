// klvpkg as a release engineer uses it: build, inspect, and refusals that leave no
// file behind.

#include <gtest/gtest.h>
#include <algorithm>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "package/fw_package.h"
#include "package/package_integrity.h"
#include "package/package_signing.h"
#include "package/sha256.h"
#include "tools/core/json_forms.h"
#include "tools/klvpkg/klvpkg_app.h"
#include "tools/klvpkg/package_problem.h"

namespace {

namespace fs = std::filesystem;

// SHA-256 of "abc" and of nothing.
constexpr const char* kShaAbc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// kShaEmpty is what inspect reports for an image that is absent or empty, as the missing image2 in
// the first test and the junk file's image1 both show.
constexpr const char* kShaEmpty =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Everything one in-process run of the tool leaves behind: its exit status and the text it wrote
// to each stream. Keeping them apart lets tests check that a refusal printed nothing to standard
// output.
struct RunResult {
    int status;
    std::string out;
    std::string err;
};

// Fixture shared by every test here. Each test gets its own temporary folder holding three inputs:
// a 3-byte image, a 9-byte image and an empty file. The tool runs in the same process through
// Klvpkg, not as a child process.
class KlvpkgTest : public testing::Test {
  protected:
    void SetUp() override {
        // A parameterised test's name holds a '/': keep the folder one level deep so
        // that TearDown removes all of it.
        std::string name = testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        // The folder name joins the run's random seed and the test name, so runs with different
        // seeds use different folders. remove_all first clears anything a crashed earlier run with
        // the same seed left behind.
        dir_ = fs::temp_directory_path() /
               ("klvpkg_test_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
                "_" + name);
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        // These three files are what the case tables call abc.bin, two.bin and empty.bin, written
        // there as "@abc.bin" or "{abc.bin}".
        WriteFile("abc.bin", "abc");
        WriteFile("two.bin", "2nd image");
        WriteFile("empty.bin", "");
    }
    // Removes the folder and everything a test wrote into it, including FIFOs, sparse files and
    // key files.
    void TearDown() override { fs::remove_all(dir_); }

    std::string Path(const std::string& name) const { return (dir_ / name).string(); }

    void WriteFile(const std::string& name, const std::string& bytes) const {
        // The temporary stream is flushed and closed at the end of the statement, so the bytes are
        // on disk before the next line runs. Binary mode keeps NULs and control bytes as they are.
        std::ofstream(Path(name), std::ios::binary) << bytes;
    }

    // Sorted so that two listings compare equal whatever order the directory returns. Tests take
    // one listing before a run and one after it to prove that nothing was created, renamed or left
    // behind. Only names are compared, not contents.
    std::vector<std::string> DirectoryListing() const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(dir_)) {
            names.push_back(entry.path().filename().string());
        }
        std::sort(names.begin(), names.end());
        return names;
    }

    // args is taken by value so that "klvpkg" can be put in front as argv[0] without touching the
    // caller's vector. The c_str pointers stay valid because args is not changed again while
    // RunKlvpkg runs.
    static RunResult Klvpkg(std::vector<std::string> args) {
        args.insert(args.begin(), "klvpkg");
        std::vector<const char*> argv;
        for (const std::string& a : args) {
            argv.push_back(a.c_str());
        }
        std::ostringstream out, err;
        // RunKlvpkg writes to the two string streams instead of the process's own output, so the
        // text can be searched afterwards.
        const int status = RunKlvpkg(static_cast<int>(argv.size()), argv.data(), out, err);
        return {status, out.str(), err.str()};
    }

    // Runs inspect --json on a file, with any extra options after the file name, and parses its
    // standard output. A nonzero status is reported as a failure, but parsing still goes ahead.
    nlohmann::json InspectJson(const std::string& file,
                               const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args = {"inspect", "--json", file};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = Klvpkg(args);
        EXPECT_EQ(run.status, 0) << run.err;
        return nlohmann::json::parse(run.out);
    }

    fs::path dir_;
};

TEST_F(KlvpkgTest, BuildThenInspectJsonRoundTrips) {
    // The same output file is built twice, scrambled first and then plain. SCOPED_TRACE tags each
    // failure with the round it came from.
    for (const bool plain : {false, true}) {
        SCOPED_TRACE(plain ? "plain" : "scrambled");
        std::vector<std::string> args = {"build",
                                         "-o",
                                         Path("out.klvpkg"),
                                         "--image1",
                                         Path("abc.bin"),
                                         "--model",
                                         "4B4C5633",
                                         "--model",
                                         "0a0B0c0D",
                                         "--usb",
                                         "0ABC:1235",
                                         "--usb",
                                         "1:2",
                                         "--prefix",
                                         "R20P-03.",
                                         "--prefix",
                                         "A",
                                         "--version-text",
                                         "Ver. 03",
                                         "--force"};  // the second round replaces the first
        if (plain) {
            args.push_back("--plain");
        }
        const RunResult build = Klvpkg(args);
        // ASSERT returns from the whole test, so no inspect runs on a file that this round failed
        // to write.
        ASSERT_EQ(build.status, 0) << build.err;

        nlohmann::json report = InspectJson(Path("out.klvpkg"));
        // The digests differ between the plain and the scrambled package. The carried
        // digest is never the file's own SHA-256 (its 32 bytes count as zeros).
        EXPECT_EQ(report["digest"].get<std::string>().size(), 64u);
        EXPECT_EQ(report["integritySha256"], report["digest"]);
        std::ifstream file(Path("out.klvpkg"), std::ios::binary);
        // The package exactly as stored, so that fileSha256 can be computed here without the tool.
        const std::vector<uint8_t> stored{std::istreambuf_iterator<char>(file), {}};
        const auto fileDigest = klv::package::Sha256Of(stored.data(), stored.size());
        ASSERT_TRUE(fileDigest);
        // LowerHex turns the 32 bytes into lowercase hex, the form the report uses.
        EXPECT_EQ(report["fileSha256"], klv::tools::LowerHex(fileDigest->data(), 32));
        EXPECT_NE(report["fileSha256"], report["digest"]);
        // These three fields differ between the scrambled and the plain round. They are removed so
        // that the rest can be compared with one fixed expectation.
        for (const char* key : {"digest", "integritySha256", "fileSha256"}) {
            report.erase(key);
        }
        // Model ids come back in upper case, so "0a0B0c0D" becomes "0A0B0C0D", and "1:2" comes
        // back padded to "0001:0002". The hex fields give the same bytes as the text fields, two
        // digits per byte: "A" is 41, and the seven bytes of "Ver. 03" give fourteen digits.
        const nlohmann::json expected = {
            {"valid", true},
            {"usable", true},
            {"image1", {{"length", 3}, {"sha256", kShaAbc}}},
            {"image2", {{"length", 0}, {"sha256", kShaEmpty}}},
            {"versionText", "Ver. 03"},
            {"versionTextHex", "5665722e203033"},
            {"modelIds", {"4B4C5633", "0A0B0C0D"}},
            {"versionPrefixes", {"R20P-03.", "A"}},
            {"versionPrefixesHex", {"523230502d30332e", "41"}},
            {"usbIds",
             {{{"vendorId", 0x0ABC}, {"productId", 0x1235}, {"id", "0ABC:1235"}},
              {{"vendorId", 1}, {"productId", 2}, {"id", "0001:0002"}}}},
            {"problem", nullptr},
            {"servesNoInstrument", nullptr},
            {"integrity", "verified"},
            {"integrityDetail", ""},
            {"signer", nullptr},
            {"signerChecked", false},
            {"trust", "not checked"},
        };
        // nlohmann::json compares objects key by key whatever their order, so any extra or missing
        // field in the report fails this check.
        EXPECT_EQ(report, expected);
    }
}

TEST_F(KlvpkgTest, ScrambledAndPlainDifferOnlyInEncoding) {
    const std::vector<std::string> common = {
        "--image1", Path("abc.bin"), "--image2", Path("two.bin"), "--version-text",
        "V",        "--model",       "4B4C5632", "--usb",         "0ABC:1234"};
    std::vector<std::string> scrambled = {"build", "-o", Path("s.klvpkg")};
    std::vector<std::string> plain = {"build", "-o", Path("p.klvpkg"), "--plain"};
    scrambled.insert(scrambled.end(), common.begin(), common.end());
    plain.insert(plain.end(), common.begin(), common.end());
    ASSERT_EQ(Klvpkg(scrambled).status, 0);
    ASSERT_EQ(Klvpkg(plain).status, 0);
    // The size is checked to be nonzero first, because two empty files would also have equal
    // sizes.
    EXPECT_NE(fs::file_size(Path("s.klvpkg")), 0u);
    // Scrambling keeps the length: both files carry the same records, only encoded differently.
    EXPECT_EQ(fs::file_size(Path("s.klvpkg")), fs::file_size(Path("p.klvpkg")));
    nlohmann::json scrambledReport = InspectJson(Path("s.klvpkg"));
    nlohmann::json plainReport = InspectJson(Path("p.klvpkg"));
    for (const char* key : {"digest", "integritySha256", "fileSha256"}) {
        scrambledReport.erase(key);
        plainReport.erase(key);
    }
    // With the digests removed the reports agree field for field, so inspect reads the scrambled
    // body back to the same records as the plain one.
    EXPECT_EQ(scrambledReport, plainReport);

    const RunResult summary = Klvpkg({"inspect", Path("s.klvpkg")});
    // The summary aligns its values at a fixed column, so the searched text includes the spaces
    // after the label.
    EXPECT_NE(summary.out.find("Scrambling:       whole body"), std::string::npos) << summary.out;
    const RunResult plainSummary = Klvpkg({"inspect", Path("p.klvpkg")});
    EXPECT_NE(plainSummary.out.find("Scrambling:       none"), std::string::npos);
}

// One build that should be accepted or refused. args holds what the case adds or replaces, handled
// by AcceptsWhatFitsRefusesTheRest.
struct BuildCase {
    const char* name;
    std::vector<std::string> args;  // after build -o OUT --image1 abc.bin, unless replaced
    bool ok;
    const char* message;  // part of the refusal
    // The default of 64 covers wrong arguments. A missing input file gets 66 and an existing
    // output without --force gets 73, as kBuildCases shows.
    int status = 64;      // of a refusal
};

class KlvpkgBuildLimitsTest : public KlvpkgTest, public testing::WithParamInterface<BuildCase> {};

TEST_P(KlvpkgBuildLimitsTest, AcceptsWhatFitsRefusesTheRest) {
    // Every case, accepted or refused, starts with out.klvpkg already present.
    const BuildCase& c = GetParam();
    // An earlier release in place must survive a refused build untouched.
    WriteFile("out.klvpkg", "earlier release");
    std::vector<std::string> args = {"build", "-o", Path("out.klvpkg")};
    // Unless a case says otherwise ("--keep-file" / "--leave-out-..."): --force, one
    // image1, one model, one USB id.
    std::map<std::string, std::vector<std::string>> defaults = {
        {"--force", {"--force"}},
        {"--image1", {"--image1", Path("abc.bin")}},
        {"--model", {"--model", "4B4C5632"}},
        {"--usb", {"--usb", "0ABC:1234"}},
    };
    // Each case argument is handled in turn. "@name" becomes a path in the test folder, and
    // "--keep-file" drops the default --force. "--leave-out-X" drops the default --X and adds
    // nothing; 12 is the length of "--leave-out-", so "--leave-out-image1" drops "--image1".
    // Anything else is passed on and, if it names a default option, replaces that default.
    for (std::string arg : c.args) {
        if (arg.rfind("@", 0) == 0) {
            arg = Path(arg.substr(1));
        }
        if (arg == "--keep-file") {
            defaults.erase("--force");
        } else if (arg.rfind("--leave-out-", 0) == 0) {
            defaults.erase("--" + arg.substr(12));
        } else {
            // "--without-usb-ids" is passed on and also drops the default --usb. A value such as
            // "4B4C563" goes through erase too, which changes nothing because no default has that
            // key.
            defaults.erase(arg == "--without-usb-ids" ? "--usb" : arg);
            args.push_back(arg);
        }
    }
    // The remaining defaults come after the case's own arguments, in the map's sorted key order:
    // --force, --image1, --model, --usb.
    for (const auto& [option, values] : defaults) {
        args.insert(args.end(), values.begin(), values.end());
    }
    const auto before = DirectoryListing();
    const RunResult run = Klvpkg(args);
    if (c.ok) {
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_TRUE(InspectJson(Path("out.klvpkg"))["usable"].get<bool>());
        // An accepted build replaces out.klvpkg where it stands, so the listing is unchanged and
        // no temporary file remains.
        EXPECT_EQ(DirectoryListing(), before);
        return;
    }
    EXPECT_EQ(run.status, c.status);
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    EXPECT_EQ(DirectoryListing(), before) << "a refused build left a file behind";
    std::ifstream earlier(Path("out.klvpkg"));
    // The earlier release's bytes prove that the refused build did not replace or truncate the
    // output.
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(earlier), {}), "earlier release");
}

// Makes failure messages show the case's name instead of a byte dump of the struct.
void PrintTo(const BuildCase& c, std::ostream* os) {
    *os << c.name;
}

// Each limit is tested on both sides: a 49-byte version text and a 32-byte prefix are accepted,
// and one byte more is refused. message is matched as a substring of standard error.
const BuildCase kBuildCases[] = {
    {"VersionText49Bytes", {"--version-text", std::string(49, 'v')}, true, ""},
    {"VersionText50Bytes", {"--version-text", std::string(50, 'v')}, false, "version text"},
    {"Prefix32Bytes", {"--prefix", std::string(32, 'p')}, true, ""},
    {"Prefix33Bytes", {"--prefix", "ok", "--prefix", std::string(33, 'p')}, false, "prefix"},
    {"EmptyPrefix", {"--prefix", ""}, false, "prefix"},
    {"EmptyImage1", {"--image1", "@empty.bin"}, false, "empty"},
    {"MissingImage1File", {"--image1", "@absent.bin"}, false, "absent.bin", 66},
    {"NoImage1", {"--leave-out-image1"}, false, "image1"},
    {"EmptyImage2", {"--image2", "@empty.bin"}, false, "empty"},
    {"ModelSevenDigits", {"--model", "4B4C563"}, false, "--model"},
    {"ModelNotHex", {"--model", "4B4C563G"}, false, "--model"},
    {"UsbWithoutColon", {"--usb", "0ABC1234"}, false, "--usb"},
    {"UsbFiveDigits", {"--usb", "0ABC:12345"}, false, "--usb"},
    {"UsbNotHex", {"--usb", "0ABC:12G4"}, false, "--usb"},
    {"UnknownOption", {"--colour", "red"}, false, "colour"},
    // A package that no instrument would accept, or that nothing could find.
    {"NoModel", {"--leave-out-model"}, false, "no --model: an instrument accepts only"},
    {"NoUsb", {"--leave-out-usb"}, false, "no --usb: without USB ids"},
    {"NoUsbSaidSo", {"--without-usb-ids"}, true, ""},
    {"NoUsbSaidSoButGiven", {"--without-usb-ids", "--usb", "0ABC:1234"}, false, "contradicts"},
    // An earlier release is replaced only when asked.
    {"ExistingOutput", {"--keep-file"}, false, "out.klvpkg already exists; pass --force", 73},
};

// Each case's name becomes the test name suffix, so every name in the table must be unique and
// made of letters and digits only.
INSTANTIATE_TEST_SUITE_P(Values, KlvpkgBuildLimitsTest, testing::ValuesIn(kBuildCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KlvpkgTest, BuildIntoMissingDirectoryFails) {
    const RunResult run = Klvpkg({"build", "-o", Path("no/such/dir/out.klvpkg"), "--image1",
                                  Path("abc.bin"), "--model", "4B4C5632", "--usb", "0ABC:1234"});
    // A path under folders that do not exist is refused with 73, and the tool creates none of
    // those folders: "no" stays absent.
    EXPECT_EQ(run.status, 73);
    EXPECT_FALSE(fs::exists(Path("no")));
}

TEST_F(KlvpkgTest, InspectOfUnreadableFileFails) {
    // Both a missing file and a directory (the test folder itself) are refused with 66. Nothing
    // appears on standard output, so no partial JSON reaches a reader.
    for (const std::string& file : {Path("absent.klvpkg"), dir_.string()}) {
        const RunResult run = Klvpkg({"inspect", "--json", file});
        EXPECT_EQ(run.status, 66) << file;
        EXPECT_EQ(run.out, "") << file;
        EXPECT_NE(run.err, "") << file;
    }
}

TEST_F(KlvpkgTest, InspectOfInvalidPackageStillReports) {
    // The file starts with "KL" and ends with "LV" but is not a package. inspect still answers
    // with status 0 and a report marking it neither valid nor usable, with image1 given as empty.
    WriteFile("junk.bin", "KL this is not a package at all LV");
    const nlohmann::json report = InspectJson(Path("junk.bin"));
    EXPECT_FALSE(report["valid"].get<bool>());
    EXPECT_FALSE(report["usable"].get<bool>());
    EXPECT_EQ(report["image1"]["sha256"], kShaEmpty);

    const RunResult summary = Klvpkg({"inspect", Path("junk.bin")});
    EXPECT_EQ(summary.status, 0);
    EXPECT_NE(summary.out.find("Valid:            no"), std::string::npos) << summary.out;
}

// What an operator might name by mistake. Each is refused with its exit status, the
// message names what was wrong, and no file changes.
struct RefusalCase {
    const char* name;
    std::vector<std::string> args;  // "@x" is the file x in the test folder
    int status;
    const char* message;
};

class KlvpkgRefusalTest : public KlvpkgTest, public testing::WithParamInterface<RefusalCase> {};

TEST_P(KlvpkgRefusalTest, RefusedWithoutWriting) {
    const RefusalCase& c = GetParam();
    // The FIFO, the directory and the oversized file are made for every case. The listing taken
    // before the run therefore includes them, and any case can name them.
    ASSERT_EQ(mkfifo(Path("fifo").c_str(), 0600), 0);
    fs::create_directory(Path("dir"));
    // Sparse: one byte past the limit costs no disk.
    { std::ofstream(Path("huge.klvpkg"), std::ios::binary) << "KL"; }
    // 256 MiB is 256 << 20 = 268,435,456 bytes. One more byte puts the file just past the limit
    // that InspectPastTheSizeLimit expects the message to name.
    fs::resize_file(Path("huge.klvpkg"), (uint64_t{256} << 20) + 1);
    std::vector<std::string> args;
    for (const std::string& arg : c.args) {
        args.push_back(arg.rfind("@", 0) == 0 ? Path(arg.substr(1)) : arg);
    }
    const auto before = DirectoryListing();
    const RunResult run = Klvpkg(args);
    EXPECT_EQ(run.status, c.status) << run.err;
    EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    // A refusal prints nothing on standard output, only the reason on standard error.
    EXPECT_EQ(run.out, "");
    EXPECT_EQ(DirectoryListing(), before);
    // In OutputIsImage1, abc.bin is also the output, so its bytes must still be "abc" afterwards.
    std::ifstream image(Path("abc.bin"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(image), {}), "abc");
}

void PrintTo(const RefusalCase& c, std::ostream* os) {
    *os << c.name;
}

// Status 64 covers what is wrong with the arguments themselves: an empty name, or an output that
// is a directory, a device, standard output or one of the inputs. Status 66 covers an input that
// cannot be read as a file. "@./two.bin" spells the same file as "@two.bin" with an extra "."
// component, so comparing the two strings alone would not produce the refusal.
const RefusalCase kRefusalCases[] = {
    {"OutputIsImage1", {"build", "-o", "@abc.bin", "--image1", "@abc.bin"}, 64, "is also --image1"},
    {"OutputIsImage2ByAnotherName",
     {"build", "-o", "@./two.bin", "--image1", "@abc.bin", "--image2", "@two.bin"},
     64,
     "is also --image2"},
    {"OutputToStandardOutput", {"build", "-o", "-", "--image1", "@abc.bin"}, 64, "files only"},
    {"OutputIsDirectory", {"build", "-o", "@dir", "--image1", "@abc.bin"}, 64, "is a directory"},
    {"OutputIsDevice",
     {"build", "-o", "/dev/null", "--image1", "@abc.bin"},
     64,
     "is a character device"},
    {"OutputEmpty", {"build", "-o", "", "--image1", "@abc.bin"}, 64, "-o: the file name is empty"},
    {"Image1Empty",
     {"build", "-o", "@out.klvpkg", "--image1", ""},
     64,
     "--image1: the file name is empty"},
    {"Image2Empty",
     {"build", "-o", "@out.klvpkg", "--image1", "@abc.bin", "--image2", ""},
     64,
     "--image2: the file name is empty"},
    {"Image1IsFifo", {"build", "-o", "@out.klvpkg", "--image1", "@fifo"}, 66, "FIFO"},
    {"InspectEmpty", {"inspect", ""}, 64, "the file name is empty"},
    {"InspectDirectory", {"inspect", "@dir"}, 66, "is a directory"},
    {"InspectZeroDevice", {"inspect", "/dev/zero"}, 66, "is a character device"},
    {"InspectRandomDevice", {"inspect", "--json", "/dev/urandom"}, 66, "is a character device"},
    {"InspectFifo", {"inspect", "@fifo"}, 66, "FIFO"},
    {"InspectPastTheSizeLimit", {"inspect", "@huge.klvpkg"}, 66, "larger than 256 MiB"},
    {"UnknownOption", {"inspect", "--colour", "@abc.bin"}, 64, "colour"},
};

INSTANTIATE_TEST_SUITE_P(Inputs, KlvpkgRefusalTest, testing::ValuesIn(kRefusalCases),
                         [](const auto& info) { return std::string(info.param.name); });

// A plain package around the given records: head, records, an 18-byte trailer.
std::string PlainPackage(const std::string& records) {
    // The trailer is 18 zero bytes except its last two, "LV". With the 4-byte head "KL\0\0", a
    // package with no records is 22 bytes, the length that TooShort falls one byte below.
    std::string trailer(18, '\0');
    trailer[16] = 'L';
    trailer[17] = 'V';
    return std::string("KL\0\0", 4) + records + trailer;
}

// An image record is a type byte, a zero byte, the data length as four bytes little-endian, then
// the data. ImageRecord(1, "abc") is 6 + 3 = 9 bytes.
std::string ImageRecord(uint8_t type, const std::string& data) {
    const auto n = static_cast<uint32_t>(data.size());
    std::string record = {static_cast<char>(type),    '\0',
                          static_cast<char>(n),       static_cast<char>(n >> 8),
                          static_cast<char>(n >> 16), static_cast<char>(n >> 24)};
    return record + data;
}

// A short record: a type byte (0x10), a length byte (4) and four id bytes. inspect prints this one
// as model 4B4C5632.
const std::string kModel = std::string("\x10\x04KLV2", 6);

struct ProblemCase {
    const char* name;
    std::string bytes;
    const char* reason;  // nullptr: valid and usable
    // -1 means the report's offset must be null.
    int64_t offset;      // -1: none
};

class KlvpkgProblemTest : public KlvpkgTest, public testing::WithParamInterface<ProblemCase> {};

// Each package is inspected twice. The JSON report must carry the reason and offset of the failed
// check. inspect --check must exit 2 and print the same reason on its Problem line, while a usable
// package gives a null problem and exit 0.
TEST_P(KlvpkgProblemTest, SaysWhichCheckFailedAndWhere) {
    const ProblemCase& c = GetParam();
    WriteFile("p.klvpkg", c.bytes);
    const nlohmann::json report = InspectJson(Path("p.klvpkg"));
    const RunResult check = Klvpkg({"inspect", "--check", Path("p.klvpkg")});
    if (c.reason == nullptr) {
        EXPECT_TRUE(report["problem"].is_null()) << report.dump();
        EXPECT_TRUE(report["usable"].get<bool>());
        EXPECT_EQ(check.status, 0);
        EXPECT_NE(check.out.find("Problem:          none"), std::string::npos) << check.out;
        return;
    }
    // ASSERT stops here if problem is not an object, because the lines below index into it.
    ASSERT_TRUE(report["problem"].is_object()) << report.dump();
    EXPECT_NE(report["problem"]["reason"].get<std::string>().find(c.reason), std::string::npos)
        << report.dump();
    if (c.offset < 0) {
        EXPECT_TRUE(report["problem"]["offset"].is_null()) << report.dump();
    } else {
        EXPECT_EQ(report["problem"]["offset"], c.offset) << report.dump();
    }
    // A package with a problem is never reported usable.
    EXPECT_FALSE(report["usable"].get<bool>());
    EXPECT_EQ(check.status, 2);
    // Only the Problem line is searched for the reason, from its label to the next newline, so the
    // reason appearing elsewhere in the output does not count.
    const size_t line = check.out.find("Problem:          ");
    ASSERT_NE(line, std::string::npos) << check.out;
    EXPECT_NE(check.out.substr(line, check.out.find('\n', line) - line).find(c.reason),
              std::string::npos)
        << check.out;
}

void PrintTo(const ProblemCase& c, std::ostream* os) {
    *os << c.name;
}

// Offsets count from the file's first byte. The head is 4 bytes and ImageRecord(1, "abc") is 9, so
// the record after it starts at 13; after the 6-byte kModel, the next starts at 10. A package
// holding just that image record is 31 bytes, so its last two bytes start at 29. TooShort is 2 +
// 17 + 2 = 21 bytes. ImagePastTheBody keeps only the 6-byte header at offset 4, and its length of
// 3 runs past the body.
const ProblemCase kProblemCases[] = {
    {"Usable", PlainPackage(ImageRecord(1, "abc") + kModel), nullptr, -1},
    {"TooShort", "KL" + std::string(17, '\0') + "LV", "shorter than the 22 bytes", -1},
    {"HeadMagic", "KX" + PlainPackage(ImageRecord(1, "abc")).substr(2), "head magic", 0},
    {"TailMagic", PlainPackage(ImageRecord(1, "abc")).substr(0, 29) + "LX", "tail magic", 29},
    {"UndefinedRecordType", PlainPackage(ImageRecord(1, "abc") + std::string("\x07\x00", 2)),
     "undefined record type 7", 13},
    {"RecordPastTheBody", PlainPackage(kModel + std::string("\x13\x09Ver", 5)),
     "record of type 19 runs past the body", 10},
    {"ImagePastTheBody", PlainPackage(ImageRecord(1, "abc").substr(0, 6)),
     "record of type 1 runs past the body", 4},
    {"SecondImage1", PlainPackage(ImageRecord(1, "abc") + ImageRecord(1, "def")),
     "a second image 1 record", 13},
    {"NoMainImage", PlainPackage(ImageRecord(2, "abc") + kModel), "no main image", -1},
};

INSTANTIATE_TEST_SUITE_P(Packages, KlvpkgProblemTest, testing::ValuesIn(kProblemCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Packages that older tools could write: inspect says why one serves no instrument (no
// model) or cannot be found by itself (no USB id), and --check fails only the first.
TEST_F(KlvpkgTest, InspectSaysWhatAPackageWithoutIdentifiersCannotDo) {
    struct Case {
        const char* name;
        std::string bytes;
        const char* modelLine;
        bool servesNone;
        int check;
    };
    // Neither package has a USB record, so both print the USB line's "none" explanation. --check
    // exits 2 only for the package with no model.
    const Case cases[] = {
        {"no model", PlainPackage(ImageRecord(1, "abc")),
         "Model ids:        none (it names no model, and an instrument accepts only a package "
         "that names its model)",
         true, 2},
        {"a model", PlainPackage(ImageRecord(1, "abc") + kModel), "Model ids:        4B4C5632",
         false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WriteFile("p.klvpkg", c.bytes);
        const RunResult text = Klvpkg({"inspect", "--check", Path("p.klvpkg")});
        EXPECT_EQ(text.status, c.check) << text.out;
        // The model line is matched whole, between newlines, so a longer or shorter explanation
        // fails.
        EXPECT_NE(text.out.find(std::string("\n") + c.modelLine + "\n"), std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find("\nUSB ids:          none (nothing finds its instruments by "
                                "themselves; their ports must be named)\n"),
                  std::string::npos)
            << text.out;
        // Usable stays yes in both cases: these explanations leave the reader's verdict unchanged.
        EXPECT_NE(text.out.find("\nUsable:           yes\n"), std::string::npos)
            << "the reader's verdict stays as it is";
        const nlohmann::json report = InspectJson(Path("p.klvpkg"));
        // servesNoInstrument is a string explaining why only when the package names no model.
        // Otherwise it is not a string (null in the first test's report).
        EXPECT_EQ(report["servesNoInstrument"].is_string(), c.servesNone) << report.dump();
    }
}

// The diagnosis walks the container on its own; it must agree with the product's reader
// on every package, including damaged ones: no problem exactly when the reader finds the
// package valid and usable.
TEST(PackageProblemTest, AgreesWithTheReaderOnDamagedPackages) {
    // A package with two images, a model and two more short records of types 0x11 and 0x13. Every
    // round damages a fresh copy of it.
    const std::string base =
        PlainPackage(ImageRecord(2, "xy") + ImageRecord(1, "abcdef") + kModel +
                     std::string("\x11\x03R20", 5) + std::string("\x13\x02V1", 4));
    uint32_t state = 12345;  // a fixed sequence, so that a failure repeats
    // A linear congruential generator modulo 2^32, from uint32_t wraparound. The shift drops the
    // low 8 bits, which repeat with the shortest period, and leaves values below 2^24.
    const auto next = [&state] {
        state = state * 1103515245u + 12345u;
        return state >> 8;
    };
    int problems = 0;
    for (int round = 0; round < 5000; ++round) {
        std::string bytes = base;
        // One to three bytes change per round, since next() % 3 is 0, 1 or 2.
        const int flips = 1 + static_cast<int>(next() % 3);
        for (int i = 0; i < flips; ++i) {
            // Each change puts a random byte at a random position, whether in the head, the
            // records or the trailer. It may by chance leave the byte as it was.
            bytes[next() % bytes.size()] = static_cast<char>(next());
        }
        const auto* data = reinterpret_cast<const uint8_t*>(bytes.data());
        // The product's reader parses the same damaged bytes. Its IsUsable verdict is what the
        // diagnosis is compared with.
        FWPackage package;
        package.Parse(data, static_cast<uint32_t>(bytes.size()));
        const auto problem = FindPackageProblem(data, bytes.size());
        // The one rule checked: FindPackageProblem reports a problem exactly when the reader says
        // unusable. The sequence is fixed, so the round number in the message is enough to rebuild
        // the failing input.
        ASSERT_EQ(problem.has_value(), !package.IsUsable())
            << "round " << round << ": " << (problem ? problem->reason : "no problem");
        problems += problem.has_value() ? 1 : 0;
    }
    // Both kinds occurred, or the comparison proved little.
    EXPECT_GT(problems, 500);
    // 10% to 90% of the 5000 rounds must end with a problem, so both sides of the rule are
    // exercised.
    EXPECT_LT(problems, 4500);
}

TEST_F(KlvpkgTest, HelpEndsWithTheExitStatusesAndVersionNamesTheBuild) {
    for (const std::vector<std::string> args :
         {std::vector<std::string>{"--help"}, {"build", "--help"}, {"inspect", "--help"}}) {
        const RunResult help = Klvpkg(args);
        EXPECT_EQ(help.status, 0);
        // Trailing newlines are cut off first, so text ends with the help's last line.
        const std::string text = help.out.substr(0, help.out.find_last_not_of('\n') + 1);
        // rfind from position 0 only tests whether the last line starts with the given text; a
        // result of 0u means it does.
        EXPECT_EQ(text.substr(text.rfind('\n') + 1).rfind("Exit status: 0 done", 0), 0u) << text;
    }
    const RunResult version = Klvpkg({"--version"});
    EXPECT_EQ(version.status, 0);
    // The same starts-with test: the version output begins with "klvpkg 1." and names a commit
    // somewhere in it.
    EXPECT_EQ(version.out.rfind("klvpkg 1.", 0), 0u) << version.out;
    EXPECT_NE(version.out.find("(commit "), std::string::npos) << version.out;
}

TEST_F(KlvpkgTest, UnrecognisedTrailerIsShownAsSuch) {
    std::string bytes = PlainPackage(ImageRecord(1, "abc"));
    // Flag 0x4000 with a length far beyond the file.
    bytes[bytes.size() - 12] = 0x00;
    bytes[bytes.size() - 11] = 0x40;
    bytes[bytes.size() - 7] = 0x7F;
    WriteFile("t.klvpkg", bytes);
    const RunResult run = Klvpkg({"inspect", Path("t.klvpkg")});
    EXPECT_NE(run.out.find("Scrambling:       trailer not recognised (flag 0x4000); the body "
                           "is read as stored"),
              std::string::npos)
        << run.out;
    // No length is printed for a trailer that is not recognised.
    EXPECT_EQ(run.out.find("length"), std::string::npos) << run.out;
}

TEST_F(KlvpkgTest, ControlCharactersFromAPackageAreEscaped) {
    // The version text holds an escape sequence, a BEL byte and a byte above 0x7F, and the prefix
    // holds another escape sequence. Printed raw, these would act on the operator's terminal.
    const std::string text = "V\x1b]0;owned\x07\x9b";
    const RunResult build =
        Klvpkg({"build", "-o", Path("e.klvpkg"), "--image1", Path("abc.bin"), "--model", "4B4C5632",
                "--usb", "0ABC:1234", "--version-text", text, "--prefix", "R\x1b[2J"});
    ASSERT_EQ(build.status, 0) << build.err;
    const RunResult run = Klvpkg({"inspect", Path("e.klvpkg")});
    // The expected output shows each string in double quotes, with each control byte written as \x
    // and two lowercase hex digits.
    EXPECT_NE(run.out.find("\"V\\x1b]0;owned\\x07\\x9b\""), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("\"R\\x1b[2J\""), std::string::npos) << run.out;
    // Every output byte must be a newline or printable ASCII from 0x20 to 0x7E.
    for (const char c : run.out) {
        EXPECT_FALSE(static_cast<unsigned char>(c) < 0x20 && c != '\n') << int(c);
        EXPECT_LT(static_cast<unsigned char>(c), 0x7F) << int(c);
    }
}
// --- Integrity: the digest, extract, keys and signatures ------------------------------

std::vector<uint8_t> ReadBytes(const std::string& path) {
    // Reads a whole file as bytes. A file that cannot be opened yields an empty vector.
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void WriteBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
}

// Fixture for the integrity tests. It builds packages with both images, a model and a USB id,
// damages them, and makes keys, each step through the tool itself.
class KlvpkgIntegrityTest : public KlvpkgTest {
  protected:
    // abc.bin and two.bin in a package, with the extra build arguments.
    void Build(const std::string& name, std::vector<std::string> extra = {}) {
        std::vector<std::string> args = {"build",         "-o",       Path(name),      "--image1",
                                         Path("abc.bin"), "--image2", Path("two.bin"), "--model",
                                         "4B4C5632",      "--usb",    "0ABC:1234"};
        args.insert(args.end(), extra.begin(), extra.end());
        const RunResult run = Klvpkg(args);
        ASSERT_EQ(run.status, 0) << run.err;
    }
    // Toggles the lowest bit of the byte just before the 18-byte trailer. The package stays valid
    // to the reader, and only the digest stops matching.
    void FlipLastImageByte(const std::string& name) {
        std::vector<uint8_t> bytes = ReadBytes(Path(name));
        bytes[bytes.size() - 19] ^= 0x01;  // the last body byte: image2's last
        WriteBytes(Path(name), bytes);
    }
    // keygen writes the private key under the given name and the public key beside it with ".pub"
    // appended, as the keygen test checks.
    void Keygen(const std::string& name) {
        const RunResult run = Klvpkg({"keygen", "--out", Path(name)});
        ASSERT_EQ(run.status, 0) << run.err;
    }
};

struct IntegrityCase {
    const char* name;
    std::vector<std::string> buildArgs;
    bool damage;
    const char* verdict;
    const char* line;  // start of the summary's line
};

void PrintTo(const IntegrityCase& c, std::ostream* os) {
    *os << c.name;
}

class KlvpkgIntegrityInspect : public KlvpkgIntegrityTest,
                               public testing::WithParamInterface<IntegrityCase> {};

// Each case builds one package and may damage it. It then reads the package three ways: the JSON
// verdict, the text line, and verify with and without --require-digest.
TEST_P(KlvpkgIntegrityInspect, ShowsTheVerdictInTextAndJson) {
    const IntegrityCase& c = GetParam();
    Build("p.klvpkg", c.buildArgs);
    if (c.damage) {
        FlipLastImageByte("p.klvpkg");
    }
    const nlohmann::json report = InspectJson(Path("p.klvpkg"));
    EXPECT_EQ(report["integrity"], c.verdict);
    EXPECT_TRUE(report["valid"].get<bool>()) << "the digest never changes the reader's verdict";
    const RunResult text = Klvpkg({"inspect", Path("p.klvpkg")});
    EXPECT_EQ(text.status, 0);
    EXPECT_NE(text.out.find(std::string("\nIntegrity:        ") + c.line), std::string::npos)
        << text.out;
    const RunResult verify = Klvpkg({"verify", Path("p.klvpkg")});
    // verify fails with 2 only on a mismatch. An absent digest passes unless --require-digest asks
    // for one, and then only "verified" passes.
    EXPECT_EQ(verify.status, std::string(c.verdict) == "mismatch" ? 2 : 0) << verify.err;
    const RunResult strict = Klvpkg({"verify", "--require-digest", Path("p.klvpkg")});
    EXPECT_EQ(strict.status, std::string(c.verdict) == "verified" ? 0 : 2) << strict.err;
}

// In DamagedWithoutDigest the flipped byte cannot be detected without a digest, so the verdict
// stays "absent".
const IntegrityCase kIntegrityCases[] = {
    {"WithDigest", {}, false, "verified", "verified, SHA-256 "},
    {"PlainWithDigest", {"--plain"}, false, "verified", "verified, SHA-256 "},
    {"WithoutDigest", {"--no-digest"}, false, "absent", "absent"},
    {"Damaged", {}, true, "mismatch", "mismatch: the digest does not match"},
    {"DamagedWithoutDigest", {"--no-digest"}, true, "absent", "absent"},
};

INSTANTIATE_TEST_SUITE_P(Packages, KlvpkgIntegrityInspect, testing::ValuesIn(kIntegrityCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KlvpkgIntegrityTest, ExtractWritesTheImagesAsRead) {
    Build("p.klvpkg");
    const RunResult run = Klvpkg(
        {"extract", Path("p.klvpkg"), "--image1", Path("one.out"), "--image2", Path("two.out")});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(ReadBytes(Path("one.out")), ReadBytes(Path("abc.bin")));
    EXPECT_EQ(ReadBytes(Path("two.out")), ReadBytes(Path("two.bin")));
    // extract prints each image's SHA-256, so abc.bin's digest appears on standard output.
    EXPECT_NE(run.out.find(kShaAbc), std::string::npos) << run.out;

    // A damaged package is still extracted, with a warning.
    FlipLastImageByte("p.klvpkg");
    // --force lets this second extract replace two.out; only image2 is asked for.
    const RunResult damaged =
        Klvpkg({"extract", Path("p.klvpkg"), "--image2", Path("two.out"), "--force"});
    EXPECT_EQ(damaged.status, 0) << damaged.err;
    EXPECT_NE(damaged.err.find("damaged"), std::string::npos) << damaged.err;
    // The written image2 differs from two.bin: extract writes what the package holds, damaged byte
    // included.
    EXPECT_NE(ReadBytes(Path("two.out")), ReadBytes(Path("two.bin")));
}

struct ExtractRefusal {
    const char* name;
    std::vector<std::string> args;  // after "extract"; {pkg} is the package
    const char* says;
    int status = 64;  // usage error, unless an input cannot be read (66)
};

void PrintTo(const ExtractRefusal& c, std::ostream* os) {
    *os << c.name;
}

class KlvpkgExtractRefusal : public KlvpkgIntegrityTest,
                             public testing::WithParamInterface<ExtractRefusal> {};

// Every case starts from the same folder. It holds a two-image package without a digest, a
// one-image package, a file that must never be replaced and an invalid package. Afterwards the
// listing must match and taken.bin must keep its bytes.
TEST_P(KlvpkgExtractRefusal, WritesNothingAndSaysWhy) {
    Build("p.klvpkg", {"--no-digest"});
    const RunResult noImage2 =
        Klvpkg({"build", "-o", Path("single.klvpkg"), "--image1", Path("abc.bin"), "--model",
                "4B4C5632", "--usb", "0ABC:1234"});
    ASSERT_EQ(noImage2.status, 0);
    WriteFile("taken.bin", "keep me");
    WriteFile("junk.klvpkg", "KL not a package LV");
    const std::vector<std::string> before = DirectoryListing();

    std::vector<std::string> args = {"extract"};
    // "{name}" placeholders become paths in the test folder. Only names in this list are replaced;
    // anything else passes through as written.
    for (std::string a : GetParam().args) {
        for (const char* name : {"p.klvpkg", "single.klvpkg", "junk.klvpkg", "taken.bin", "x.out",
                                 "y.out", "no/dir/x.out"}) {
            if (a == std::string("{") + name + "}") {
                a = Path(name);
            }
        }
        args.push_back(a);
    }
    const RunResult run = Klvpkg(args);
    EXPECT_EQ(run.status, GetParam().status);
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    EXPECT_EQ(DirectoryListing(), before);
    EXPECT_EQ(ReadBytes(Path("taken.bin")),
              std::vector<uint8_t>({'k', 'e', 'e', 'p', ' ', 'm', 'e'}));
}

// ExistingOutput names a free file first and taken.bin second, and the whole extract is refused,
// so x.out is not written either. MissingPackage names y.out, which does not exist, so it gets 66
// and a message naming the file.
const ExtractRefusal kExtractRefusals[] = {
    {"NoOutput", {"{p.klvpkg}"}, "name at least one of"},
    {"ExistingOutput",
     {"{p.klvpkg}", "--image1", "{x.out}", "--image2", "{taken.bin}"},
     "already exists; pass --force"},
    {"SameOutputTwice",
     {"{p.klvpkg}", "--image1", "{x.out}", "--image2", "{x.out}"},
     "name the same file"},
    {"OutputIsThePackage",
     {"{p.klvpkg}", "--image1", "{p.klvpkg}", "--force"},
     "the package itself"},
    {"MissingFolder", {"{p.klvpkg}", "--image1", "{no/dir/x.out}"}, "does not exist"},
    {"NoImage2",
     {"{single.klvpkg}", "--image1", "{x.out}", "--image2", "{y.out}"},
     "has no image2"},
    {"InvalidPackage", {"{junk.klvpkg}", "--image1", "{x.out}"}, "not a valid package"},
    {"MissingPackage", {"{y.out}", "--image1", "{x.out}"}, "y.out", 66},
    {"EmptyOutput", {"{p.klvpkg}", "--image1="}, "--image1"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KlvpkgExtractRefusal, testing::ValuesIn(kExtractRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KlvpkgIntegrityTest, KeygenWritesAPrivateKeyOnlyItsOwnerReads) {
    Keygen("k");
    // st_mode & 0777 keeps only the permission bits.
    struct stat info {};
    ASSERT_EQ(stat(Path("k").c_str(), &info), 0);
    // The private key must be exactly owner read and write, with nothing for group or others.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    ASSERT_EQ(stat(Path("k.pub").c_str(), &info), 0);
    // The mask 0022 checks only that group and others cannot write. Reading the public key stays
    // open to them.
    EXPECT_EQ(info.st_mode & 0022, 0u) << "nobody else may change the public key";
    EXPECT_FALSE(ReadBytes(Path("k.pub")).empty());

    const std::vector<uint8_t> key = ReadBytes(Path("k"));
    // Without --force, an existing key is refused with 73 and its bytes stay the same.
    const RunResult again = Klvpkg({"keygen", "--out", Path("k")});
    EXPECT_EQ(again.status, 73);
    EXPECT_NE(again.err.find("already exists"), std::string::npos) << again.err;
    EXPECT_EQ(ReadBytes(Path("k")), key);

    // A public key's place taken by a folder: the old private key stays, as the message
    // says.
    fs::rename(Path("k.pub"), Path("k.pub.saved"));
    fs::create_directory(Path("k.pub"));
    const RunResult blocked = Klvpkg({"keygen", "--out", Path("k"), "--force"});
    EXPECT_EQ(blocked.status, 73);
    EXPECT_NE(blocked.err.find("k.pub is a directory; move it away or choose another --out; "
                               "nothing written"),
              std::string::npos)
        << blocked.err;
    EXPECT_EQ(ReadBytes(Path("k")), key);
    // Restores the saved public key so that the forced keygen below meets no folder.
    fs::remove(Path("k.pub"));
    fs::rename(Path("k.pub.saved"), Path("k.pub"));

    const RunResult forced = Klvpkg({"keygen", "--out", Path("k"), "--force"});
    EXPECT_EQ(forced.status, 0) << forced.err;
    // A forced keygen replaces k with a new key, so its bytes differ.
    EXPECT_NE(ReadBytes(Path("k")), key);

    // A folder that does not exist and an empty --out= are both wrong option values (64), and
    // neither run creates the folder.
    EXPECT_EQ(Klvpkg({"keygen", "--out", Path("no/dir/k")}).status, 64);
    EXPECT_EQ(Klvpkg({"keygen", "--out="}).status, 64);
    EXPECT_FALSE(fs::exists(Path("no")));
}

struct TrustCase {
    const char* name;
    const char* package;  // signed (k1), unsigned, tampered (resealed after a change), damaged
    const char* key;      // the --trust key
    const char* trust;
};

void PrintTo(const TrustCase& c, std::ostream* os) {
    *os << c.name;
}

// (r, n - s) for a signature (r, s) on P-256.
klv::package::Signature Mirrored(klv::package::Signature signature) {
    // kOrder is n, the group order of P-256, big-endian. The signature holds r in bytes 0 to 31
    // and s in bytes 32 to 63. The loop subtracts s from n starting at the last byte, carrying a
    // borrow. Example: an s byte of 0x52 against n's 0x51 gives subtrahend 0x52 > 0x51, so borrow
    // is 1 and the byte becomes 0x51 + 256 - 0x52 = 0xFF.
    static constexpr uint8_t kOrder[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00,
                                           0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                           0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17, 0x9E, 0x84,
                                           0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};
    unsigned borrow = 0;
    for (int i = 31; i >= 0; --i) {
        const unsigned subtrahend = signature[32 + i] + borrow;
        borrow = subtrahend > kOrder[i] ? 1 : 0;
        signature[32 + i] = static_cast<uint8_t>(kOrder[i] + 256 * borrow - subtrahend);
    }
    return signature;
}

class KlvpkgTrust : public KlvpkgIntegrityTest, public testing::WithParamInterface<TrustCase> {};

// Every case builds all five packages in its own fresh folder. It then inspects and verifies only
// the package it names, against the key it names.
TEST_P(KlvpkgTrust, InspectAndVerifyTellTheSigner) {
    // k1 signs every signed package, and k2 is the other key.
    Keygen("k1");
    Keygen("k2");
    Build("signed.klvpkg", {"--sign", Path("k1")});
    Build("unsigned.klvpkg");
    Build("tampered.klvpkg", {"--sign", Path("k1")});
    {
        // Someone changes an image and writes a new, matching digest: only the
        // signature can tell.
        std::vector<uint8_t> bytes = ReadBytes(Path("tampered.klvpkg"));
        // The same byte that FlipLastImageByte changes. SealPackage then writes a digest matching
        // the changed bytes.
        bytes[bytes.size() - 19] ^= 0x01;
        ASSERT_TRUE(klv::package::SealPackage(bytes));
        WriteBytes(Path("tampered.klvpkg"), bytes);
    }
    Build("damaged.klvpkg", {"--sign", Path("k1")});
    FlipLastImageByte("damaged.klvpkg");
    Build("mirrored.klvpkg", {"--sign", Path("k1")});
    {
        // The same images, the signature turned into its other valid ECDSA form (r, n - s)
        // and the digest written anew: a different file that must not pass for the
        // signed release.
        std::vector<uint8_t> bytes = ReadBytes(Path("mirrored.klvpkg"));
        // CheckIntegrity reads the stored signature so that its s half can be replaced.
        // StorePlainBytes writes the new signature back at the signature field.
        const auto report =
            klv::package::CheckIntegrity(bytes.data(), static_cast<uint32_t>(bytes.size()));
        ASSERT_TRUE(report.signature);
        const klv::package::Signature mirrored = Mirrored(report.signature->signature);
        klv::package::StorePlainBytes(bytes, klv::package::kSignatureFieldOffset, mirrored);
        ASSERT_TRUE(klv::package::SealPackage(bytes));
        WriteBytes(Path("mirrored.klvpkg"), bytes);
    }

    const TrustCase& c = GetParam();
    const std::string package = Path(std::string(c.package) + ".klvpkg");
    // --trust follows the file name here, so options are accepted after it.
    const RunResult run = Klvpkg({"inspect", "--json", package, "--trust", Path(c.key)});
    ASSERT_EQ(run.status, 0) << run.err;
    const nlohmann::json report = nlohmann::json::parse(run.out);
    EXPECT_EQ(report["trust"], c.trust);
    const RunResult verify = Klvpkg({"verify", package, "--trust", Path(c.key)});
    // verify passes (0) only for a trusted package; every other trust verdict fails with 2.
    EXPECT_EQ(verify.status, std::string(c.trust) == "trusted" ? 0 : 2) << verify.err;
}

// damaged keeps its digest mismatch and is reported as "damaged", not as a bad signature. tampered
// and mirrored pass the digest check but not the signature check.
const TrustCase kTrustCases[] = {
    {"SignedByTrustedKey", "signed", "k1.pub", "trusted"},
    {"SignedByAnotherKey", "signed", "k2.pub", "signed by another key"},
    {"Unsigned", "unsigned", "k1.pub", "unsigned"},
    {"TamperedAndResealed", "tampered", "k1.pub", "bad signature"},
    {"Damaged", "damaged", "k1.pub", "damaged"},
    {"SignatureInItsOtherForm", "mirrored", "k1.pub", "bad signature"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KlvpkgTrust, testing::ValuesIn(kTrustCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(KlvpkgIntegrityTest, SignedPackageNamesItsSignerWithoutTrust) {
    Keygen("k1");
    const RunResult keygen = Klvpkg({"keygen", "--out", Path("k3")});
    // 13 is the length of "fingerprint: ", and the 64 characters after it are the fingerprint as
    // keygen prints it.
    const std::string fingerprint = keygen.out.substr(keygen.out.find("fingerprint: ") + 13, 64);
    Build("signed.klvpkg", {"--sign", Path("k3")});
    const nlohmann::json report = InspectJson(Path("signed.klvpkg"));
    EXPECT_EQ(report["signer"], fingerprint);
    EXPECT_EQ(report["signerChecked"], false);
    EXPECT_EQ(report["trust"], "not checked");
    EXPECT_EQ(report["integrity"], "verified");

    // Anyone can write a key's fingerprint and seal the package again: without --trust
    // the text says that neither line vouches for the maker.
    const auto line = [](const std::string& text, const std::string& start) {
        const size_t at = text.find("\n" + start);
        return at == std::string::npos ? std::string()
                                       : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    };
    const RunResult unchecked = Klvpkg({"inspect", Path("signed.klvpkg")});
    EXPECT_EQ(line(unchecked.out, "Signed by:"),
              "Signed by:        key " + fingerprint +
                  " (not checked: no --trust given; anyone can write any key's fingerprint)");
    EXPECT_NE(line(unchecked.out, "Integrity:")
                  .find("(undamaged since it was sealed; this does not say who sealed it)"),
              std::string::npos)
        << unchecked.out;

    // k1.pub is not the signer's key (k3), yet the caveat goes away. With --trust given, the
    // signer line is plain and signerChecked becomes true, whatever the trust verdict.
    const RunResult checked = Klvpkg({"inspect", Path("signed.klvpkg"), "--trust", Path("k1.pub")});
    EXPECT_EQ(line(checked.out, "Signed by:"), "Signed by:        key " + fingerprint);
    EXPECT_EQ(InspectJson(Path("signed.klvpkg"), {"--trust", Path("k1.pub")})["signerChecked"],
              true);
}

struct SigningRefusal {
    const char* name;
    std::vector<std::string> args;
    const char* says;
};

void PrintTo(const SigningRefusal& c, std::ostream* os) {
    *os << c.name;
}

class KlvpkgSigningRefusal : public KlvpkgIntegrityTest,
                             public testing::WithParamInterface<SigningRefusal> {};

// Every case first makes a private key k1 and a package, so that refusals to sign or trust can
// name real files of the wrong kind.
TEST_P(KlvpkgSigningRefusal, SaysWhatIsWrongAndWritesNothing) {
    Keygen("k1");
    Build("p.klvpkg");
    // The listing is taken after this setup, so a refused run must leave exactly these files.
    const std::vector<std::string> before = DirectoryListing();
    std::vector<std::string> args;
    for (std::string a : GetParam().args) {
        // "{name}" becomes a path in the test folder. A string of two characters or fewer, such as
        // "{}", is left as it is.
        if (a.size() > 2 && a.front() == '{' && a.back() == '}') {
            a = Path(a.substr(1, a.size() - 2));
        }
        args.push_back(a);
    }
    const RunResult run = Klvpkg(args);
    EXPECT_EQ(run.status, 64);  // every one is a wrong option value
    EXPECT_NE(run.err.find(GetParam().says), std::string::npos) << run.err;
    // The refused builds' output, q.klvpkg, must not appear.
    EXPECT_EQ(DirectoryListing(), before);
}

// --sign with --no-digest is refused because a signature needs the digest. Key kinds are checked
// both ways: a public key cannot sign, and neither a private key nor an image can be trusted.
const SigningRefusal kSigningRefusals[] = {
    {"SignWithoutDigest",
     {"build", "-o", "{q.klvpkg}", "--image1", "{abc.bin}", "--no-digest", "--sign", "{k1}"},
     "--sign needs the digest"},
    {"SignWithPublicKey",
     {"build", "-o", "{q.klvpkg}", "--image1", "{abc.bin}", "--sign", "{k1.pub}"},
     "not a PEM private key"},
    {"SignWithMissingKey",
     {"build", "-o", "{q.klvpkg}", "--image1", "{abc.bin}", "--sign", "{nokey}"},
     "does not exist"},
    {"SignWithEmptyKey",
     {"build", "-o", "{q.klvpkg}", "--image1", "{abc.bin}", "--sign="},
     "--sign"},
    {"TrustAPrivateKey", {"inspect", "{p.klvpkg}", "--trust", "{k1}"}, "not a PEM public key"},
    {"TrustAnImage", {"verify", "{p.klvpkg}", "--trust", "{abc.bin}"}, "not a PEM public key"},
};

INSTANTIATE_TEST_SUITE_P(Cases, KlvpkgSigningRefusal, testing::ValuesIn(kSigningRefusals),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
