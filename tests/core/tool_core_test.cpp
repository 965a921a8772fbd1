// The tools' shared core on its own: what an interrupt means at each stage, how the
// progress is paced, texts from outside made printable, and the checks of the files and
// ports an operator names.

#include <fcntl.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tools/core/exit_status.h"
#include "tools/core/file_checks.h"
#include "tools/core/interrupt_state.h"
#include "tools/core/json_forms.h"
#include "tools/core/printable_text.h"
#include "tools/core/text_sink.h"

namespace klv::tools {

namespace {

namespace fs = std::filesystem;

using namespace std::chrono_literals;

// --- interrupts ---------------------------------------------------------------------

struct Step {
    // Milliseconds after the case's start at which the interrupt arrives, and the action expected
    // for it.
    int atMs;
    InterruptKind kind;
    InterruptAction expected;
};

struct InterruptCase {
    const char* name;
    UpdateStage stage;
    std::vector<Step> steps;
    int exitStatus;  // after the steps
};

// gtest prints a failing parameter through this, so the case's name is shown instead of its raw
// bytes.
void PrintTo(const InterruptCase& c, std::ostream* os) {
    *os << c.name;
}

class InterruptStateTest : public testing::TestWithParam<InterruptCase> {};

TEST_P(InterruptStateTest, ActsAsTheStageRequires) {
    const InterruptCase& c = GetParam();
    InterruptState state;
    state.SetStage(c.stage);
    // Starting an hour past the clock's zero keeps every step clear of the value a default
    // time_point holds.
    const auto start = InterruptState::Clock::time_point{} + 1h;
    for (const Step& step : c.steps) {
        EXPECT_EQ(state.OnInterrupt(step.kind, start + std::chrono::milliseconds(step.atMs)),
                  step.expected)
            << "at " << step.atMs << " ms";
    }
    EXPECT_EQ(state.StopExitStatus(), c.exitStatus);
    // A stop counts as requested exactly when a non-zero exit status is expected.
    EXPECT_EQ(state.StopRequested(), c.exitStatus != 0);
}

// Short names keep each row of the table below on a single line.
constexpr auto Int = InterruptKind::Interrupt;
constexpr auto Term = InterruptKind::Terminate;
constexpr auto Warn = InterruptAction::WarnTransfer;
constexpr auto Keep = InterruptAction::WarnFinishing;
constexpr auto Stop = InterruptAction::Stop;
constexpr auto None = InterruptAction::None;

// The second Ctrl-C counts only within 3000 ms of the warning. At 2999 ms it stops; at 3001 ms it
// warns again and opens a new window, so 4000 ms stops. Ctrl-C stops with 130 and Terminate with
// 143. During finishing both are answered with a warning and never stop, and once stopped, later
// signals leave the first exit status.
INSTANTIATE_TEST_SUITE_P(
    Stages, InterruptStateTest,
    testing::Values(
        InterruptCase{"CtrlCBeforeStops", UpdateStage::Before, {{0, Int, Stop}}, 130},
        InterruptCase{"TermBeforeStops", UpdateStage::Before, {{0, Term, Stop}}, 143},
        InterruptCase{"FirstCtrlCInTransferWarns", UpdateStage::Transfer, {{0, Int, Warn}}, 0},
        InterruptCase{"SecondCtrlCWithinTheWindowStops",
                      UpdateStage::Transfer,
                      {{0, Int, Warn}, {2999, Int, Stop}},
                      130},
        InterruptCase{"SecondCtrlCAfterTheWindowWarnsAgain",
                      UpdateStage::Transfer,
                      {{0, Int, Warn}, {3001, Int, Warn}, {4000, Int, Stop}},
                      130},
        InterruptCase{"TermInTransferStopsAtOnce", UpdateStage::Transfer, {{0, Term, Stop}}, 143},
        InterruptCase{"TermAfterAWarningStopsAs143",
                      UpdateStage::Transfer,
                      {{0, Int, Warn}, {100, Term, Stop}},
                      143},
        InterruptCase{"FinishingNeverStops",
                      UpdateStage::Finishing,
                      {{0, Int, Keep}, {10, Int, Keep}, {20, Term, Keep}},
                      0},
        InterruptCase{
            "AfterTheRunNothing", UpdateStage::Over, {{0, Int, None}, {1, Term, None}}, 0},
        InterruptCase{"OnceStoppedTheRestIsIgnored",
                      UpdateStage::Before,
                      {{0, Int, Stop}, {1, Term, None}},
                      130}),
    [](const auto& info) { return std::string(info.param.name); });

// The stage change clears the warning, so a Ctrl-C 10 ms later during finishing gives only the
// finishing warning and no stop.
TEST(InterruptStateTest, AWarningBeforeTheFinishDoesNotCountAfterIt) {
    InterruptState state;
    state.SetStage(UpdateStage::Transfer);
    const auto t = InterruptState::Clock::now();
    EXPECT_EQ(state.OnInterrupt(Int, t), Warn);
    state.SetStage(UpdateStage::Finishing);
    EXPECT_EQ(state.OnInterrupt(Int, t + 10ms), Keep);
    EXPECT_FALSE(state.StopRequested());
}

// --- the text sink --------------------------------------------------------------------

class Captured {
  public:
    // A temporary file stands in for stdout or stderr, so a test can read back exactly what the
    // sink wrote.
    Captured() : file(std::tmpfile()) {}
    ~Captured() { std::fclose(file); }
    std::FILE* get() const { return file; }
    std::string Text() const {
        // Flushing first makes sure the sink's buffered bytes reach the file before it is read
        // from the start.
        std::fflush(file);
        std::rewind(file);
        std::string text;
        char buffer[4096];
        size_t n = 0;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
            text.append(buffer, n);
        }
        return text;
    }

  private:
    std::FILE* file;
};

// Counting '\r' gives the number of redraws in place, and counting '\n' the number of finished
// lines.
size_t Count(const std::string& text, char c) {
    return static_cast<size_t>(std::count(text.begin(), text.end(), c));
}

TEST(TextSinkTest, TerminalRedrawsAtMostTenTimesASecond) {
    Captured messages, progress;
    TextSink sink(messages.get(), progress.get(), true);
    // The sink reads time through now, so the loop advances a fake clock by exactly 1 ms per
    // chunk.
    auto now = TextSink::Clock::time_point{} + 1h;
    sink.now = [&now] { return now; };
    sink.PhaseStarted(SessionPhase::Transfer);
    // One acknowledged chunk every millisecond for two seconds.
    for (uint64_t sent = 1; sent <= 2000; ++sent) {
        now += 1ms;
        sink.Progress(sent, 2000);
    }
    const std::string text = progress.Text();
    // About 20 redraws in 2 s, and the last one always.
    EXPECT_GE(Count(text, '\r'), 19u);
    EXPECT_LE(Count(text, '\r'), 22u);
    EXPECT_NE(text.find("100%"), std::string::npos);
    // Starting the transfer prints its banner on the message stream, never among the progress.
    EXPECT_EQ(messages.Text(), "NOW LOADING\n");
}

TEST(TextSinkTest, PlainOutputHasALineEveryTenPercent) {
    Captured messages, progress;
    TextSink sink(messages.get(), progress.get(), false);
    sink.PhaseStarted(SessionPhase::Transfer);
    // Steps of 7 never land exactly on a tenth. For example, the 10% line comes at 105 bytes, the
    // first step past 100.
    for (uint64_t sent = 7; sent <= 1000; sent += 7) {
        sink.Progress(sent, 1000);
    }
    sink.Progress(1000, 1000);
    sink.PhaseStarted(SessionPhase::Finish);
    // 51 calls to FinishWait produce just one line, because plain output does not count down.
    for (int left = 10000; left >= 0; left -= 200) {
        sink.FinishWait(left, 10200);
    }
    const std::string text = progress.Text();
    EXPECT_EQ(Count(text, '\r'), 0u);
    // 10 %, 20 %, ... 100 %, then one line for the finish wait.
    EXPECT_EQ(Count(text, '\n'), 11u) << text;
    EXPECT_NE(text.find(" 10%"), std::string::npos);
    EXPECT_NE(text.find("100%"), std::string::npos);
    EXPECT_NE(text.find("finishing: the instrument stores the firmware (about 10 s)"),
              std::string::npos);
}

TEST(TextSinkTest, TerminalCountsTheFinishWaitDownOncePerSecond) {
    Captured messages, progress;
    TextSink sink(messages.get(), progress.get(), true);
    sink.PhaseStarted(SessionPhase::Finish);
    for (int left = 10000; left >= 0; left -= 200) {
        sink.FinishWait(left, 10200);
    }
    const std::string text = progress.Text();
    // From 10000 down to 0 in steps of 200 the whole second changes 11 times, once for each of 10
    // to 0.
    EXPECT_EQ(Count(text, '\r'), 11u) << text;  // 10 s ... 0 s
    EXPECT_NE(text.find("keep it connected:  0 s"), std::string::npos) << text;
    // The countdown's last line is ended, so later output starts on a fresh line.
    EXPECT_EQ(text.back(), '\n');
}

TEST(TextSinkTest, AWarningEndsTheLineDrawnInPlace) {
    Captured messages, progress;
    TextSink sink(messages.get(), progress.get(), true);
    sink.PhaseStarted(SessionPhase::Transfer);
    sink.Progress(10, 100);
    sink.Warning("careful");
    // The open progress line is ended with '\n' before the warning is printed after it.
    EXPECT_NE(progress.Text().find("KiB/s\ncareful\n"), std::string::npos) << progress.Text();
}

TEST(TextSinkTest, AMessageOnTheOtherStreamEndsTheLineDrawnInPlace) {
    // stdout and stderr on the same terminal: the result after an interrupted transfer
    // must not be glued onto the progress bar.
    Captured messages, progress;
    TextSink sink(messages.get(), progress.get(), true);
    sink.PhaseStarted(SessionPhase::Transfer);
    sink.Progress(10, 100);
    sink.Message("STOPPED DURING THE TRANSFER");
    // Even though the message went to the other stream, the progress stream got its closing
    // newline.
    EXPECT_EQ(progress.Text().back(), '\n') << progress.Text();
    EXPECT_EQ(messages.Text(), "NOW LOADING\nSTOPPED DURING THE TRANSFER\n");
}

TEST(TextSinkTest, LinesDrawnInPlaceStayWithinTheTerminalsWidth) {
    // Each redraw is measured again: the width changes between the draws as after a resize.
    for (const int width : {30, 40, 60, 80, 160}) {
        Captured messages, progress;
        TextSink sink(messages.get(), progress.get(), true);
        // The sink asks columns before each draw, so a fixed width here stands for the terminal's
        // size.
        sink.columns = [width] { return width; };
        auto now = TextSink::Clock::time_point{} + 1h;
        sink.now = [&now] { return now; };
        sink.PhaseStarted(SessionPhase::Transfer);
        // Each step is a second apart, so every one passes the rate limit and is drawn.
        for (uint64_t sent = 100; sent <= 1000; sent += 100) {
            now += 1s;
            sink.Progress(sent * 1024, 1000 * 1024);
        }
        sink.PhaseStarted(SessionPhase::Finish);
        for (int left = 10000; left >= 0; left -= 1000) {
            sink.FinishWait(left, 10200);
        }
        std::string text = progress.Text();
        size_t drawn = 0;
        // The text is split at each '\r' and '\n', and every piece must be narrower than the
        // width.
        for (size_t at = 0; at < text.size();) {
            const size_t end = text.find_first_of("\r\n", at);
            const std::string line = text.substr(at, end - at);
            EXPECT_LT(line.size(), static_cast<size_t>(width)) << width << ": " << line;
            // An empty piece lies between a '\r' and a '\n' and does not count as a draw.
            drawn += line.empty() ? 0 : 1;
            at = end == std::string::npos ? text.size() : end + 1;
        }
        EXPECT_EQ(drawn, 21u) << text;  // ten progress lines, eleven countdown lines
        EXPECT_NE(text.find("keep it connected:  0 s"), std::string::npos) << width;
    }
}

// --- printable texts --------------------------------------------------------------------

TEST(PrintableTest, EscapesEverythingATerminalCouldAct) {
    // Printable ASCII passes unchanged. Control bytes, DEL and every byte from 0x80 up become
    // \xNN, and a backslash is doubled so the escapes stay unambiguous.
    const struct {
        std::string in;
        std::string out;
    } cases[] = {
        {"R20P-02.00", "R20P-02.00"},        {"\x1b[2J", "\\x1b[2J"},
        {std::string("a\0b", 3), "a\\x00b"}, {"tab\there\r\n", "tab\\x09here\\x0d\\x0a"},
        {"\x7f\x9b\xff", "\\x7f\\x9b\\xff"}, {"back\\slash", "back\\\\slash"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(Printable(c.in), c.out);
    }
    // Quoted adds surrounding quotes and escapes an inner quote as well as the control byte.
    EXPECT_EQ(Quoted("say \"hi\"\x07"), "\"say \\\"hi\\\"\\x07\"");
}

// --- files and ports ------------------------------------------------------------------

class FileChecksTest : public testing::Test {
  protected:
    void SetUp() override {
        // The process id and the test's name keep runs apart. remove_all first clears anything a
        // crashed run left behind.
        dir = fs::temp_directory_path() /
              ("klv_tool_core_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "folder");
        // The package is 19 bytes, so a limit of 19 is exactly at the edge and 18 is just over it.
        std::ofstream(dir / "package.klvpkg", std::ios::binary) << "KL package bytes LV";
        std::ofstream(dir / "empty", std::ios::binary);
        // mkfifo gives a node that exists but is not a regular file.
        ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0600), 0);
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string At(const char* name) const { return (dir / name).string(); }

    fs::path dir;
};

TEST_F(FileChecksTest, ReadsOnlyRegularFilesWithinTheLimit) {
    const struct {
        std::string path;
        uint64_t limit;
        bool ok;
        int status;
        const char* message;
    } cases[] = {
        {At("package.klvpkg"), 1024, true, 0, ""},
        {At("empty"), 1024, true, 0, ""},
        {At("package.klvpkg"), 19, true, 0, ""},  // exactly at the limit
        {At("package.klvpkg"), 18, false, kExitUnreadable, "larger than"},
        {At("folder"), 1024, false, kExitUnreadable, "is a directory"},
        {At("fifo"), 1024, false, kExitUnreadable, "is a FIFO"},
        {"/dev/zero", 1024, false, kExitUnreadable, "is a character device"},
        {At("missing"), 1024, false, kExitUnreadable, "there is no such file"},
        {"", 1024, false, kExitUsage, "the file name is empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path + " limit " + std::to_string(c.limit));
        // Failures must begin with the option's name, as checked below with rfind(..., 0).
        const FileRead read = ReadRegularFile("--package", c.path, c.limit);
        EXPECT_EQ(read.ok, c.ok) << read.error;
        if (c.ok) {
            // A successful read returns every byte on disk, including for the empty file.
            EXPECT_EQ(read.bytes.size(), fs::file_size(c.path));
            continue;
        }
        EXPECT_EQ(read.exitStatus, c.status);
        EXPECT_NE(read.error.find(c.message), std::string::npos) << read.error;
        EXPECT_EQ(read.error.rfind("--package", 0), 0u) << read.error;
    }
}

// Valid UTF-8, control bytes and NUL pass through. Each byte that cannot be part of a valid
// sequence becomes U+FFFD on its own. For example, C0 AF gives two replacements, because C0 never
// starts a valid form and AF is then a lone continuation byte.
TEST(JsonForms, TextsKeepValidUtf8AndReplaceEveryOtherByte) {
    const std::string kReplacement = "\xEF\xBF\xBD";
    const struct {
        const char* name;
        std::string bytes;
        std::string text;
    } cases[] = {
        {"ascii with a control byte", std::string("R20P\x01-02", 8), std::string("R20P\x01-02", 8)},
        {"a NUL inside", std::string("A\0B", 3), std::string("A\0B", 3)},
        {"two, three and four byte sequences", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80",
         "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80"},
        {"a lone high byte", "BOOT\xFF", "BOOT" + kReplacement},
        {"a lone continuation byte", "\x80x", kReplacement + "x"},
        {"an overlong form", "\xC0\xAF", kReplacement + kReplacement},
        {"an overlong three byte form", "\xE0\x80\xAF", kReplacement + kReplacement + kReplacement},
        {"a surrogate", "\xED\xA0\x80", kReplacement + kReplacement + kReplacement},
        {"past U+10FFFF", "\xF4\x90\x80\x80",
         kReplacement + kReplacement + kReplacement + kReplacement},
        {"cut short at the end", "ok\xE2\x82", "ok" + kReplacement + kReplacement},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(JsonText(c.bytes), c.text);
        // The exact bytes survive in the hex form, whatever the text lost.
        std::string back;
        const std::string hex = LowerHex(c.bytes);
        // Each pair of hex digits is read back in base 16, so the hex form must hold every
        // original byte.
        for (size_t i = 0; i + 1 < hex.size(); i += 2) {
            back += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
        }
        EXPECT_EQ(back, c.bytes);
    }
}

TEST(JsonForms, IdsAreUpperCaseHexAsTheTextsShowThem) {
    // IdHex and UsbIdText write upper case with every byte or field padded, so 0x0a becomes "0A"
    // and 1 becomes "0001". LowerHex writes lower case.
    const uint8_t model[4] = {0x4B, 0x4C, 0x56, 0x0a};
    EXPECT_EQ(IdHex(model, 4), "4B4C560A");
    EXPECT_EQ(UsbIdText(0x0ABC, 0x1234), "0ABC:1234");
    EXPECT_EQ(UsbIdText(1, 0xFFFF), "0001:FFFF");
    const uint8_t digest[3] = {0xAB, 0x01, 0xEF};
    EXPECT_EQ(LowerHex(digest, 3), "ab01ef");
}

TEST_F(FileChecksTest, OnlyATerminalPassesAsAPort) {
    int master = -1;
    int slave = -1;
    // openpty gives a real terminal without needing any hardware; its slave's name is the port
    // that must pass.
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const std::string pty = ttyname(slave);
    const struct {
        std::string path;
        PortCheck::Result result;
        const char* message;
    } cases[] = {
        {pty, PortCheck::Result::Terminal, ""},
        {At("package.klvpkg"), PortCheck::Result::NotTerminal, "is a regular file"},
        {At("folder"), PortCheck::Result::NotTerminal, "is a directory"},
        {At("fifo"), PortCheck::Result::NotTerminal, "is a FIFO"},
        {"/dev/null", PortCheck::Result::NotTerminal, "no terminal"},
        {At("missing"), PortCheck::Result::CannotOpen, ""},
        {"", PortCheck::Result::EmptyName, "empty"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const PortCheck check = CheckTerminalDevice("--port", c.path);
        EXPECT_EQ(check.result, c.result);
        EXPECT_NE(check.error.find(c.message), std::string::npos) << check.error;
    }
    // Checking the regular file must leave its bytes unchanged.
    std::ifstream file(At("package.klvpkg"));
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(file), {}), "KL package bytes LV");
    close(slave);
    close(master);
}

TEST_F(FileChecksTest, TheOperatorsOwnTerminalIsNoPort) {
    // Run in a child with a session of its own: one pty becomes its controlling
    // terminal, a second one its standard input, a third is a plain port. What the
    // check found for each name comes back over a pipe, one line per name.
    int controlMaster = -1, controlSlave = -1, inMaster = -1, inSlave = -1, freeMaster = -1,
        freeSlave = -1;
    ASSERT_EQ(openpty(&controlMaster, &controlSlave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&inMaster, &inSlave, nullptr, nullptr, nullptr), 0);
    ASSERT_EQ(openpty(&freeMaster, &freeSlave, nullptr, nullptr, nullptr), 0);
    const std::string controlling = ttyname(controlSlave);
    const std::string standardIn = ttyname(inSlave);
    const std::string plain = ttyname(freeSlave);
    const fs::path link = dir / "ttyLINK";
    fs::create_symlink(controlling, link);
    const struct {
        std::string path;
        bool refused;
    } cases[] = {
        {"/dev/tty", true}, {controlling, true}, {link.string(), true},
        {standardIn, true}, {plain, false},
    };
    int results[2];
    ASSERT_EQ(pipe(results), 0);
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        close(results[0]);
        // setsid leaves the child with no controlling terminal, so TIOCSCTTY can make controlSlave
        // its controlling terminal. dup2 then puts the second pty on standard input.
        if (setsid() < 0 || ioctl(controlSlave, TIOCSCTTY, 0) != 0 ||
            dup2(inSlave, STDIN_FILENO) < 0) {
            // _exit ends the child without running the parent's gtest teardown or flushing its
            // inherited stdio buffers.
            _exit(2);
        }
        std::string report;
        for (const auto& c : cases) {
            const PortCheck check = CheckTerminalDevice("--port", c.path);
            // Each line holds the numeric result, a space and the error text, in the order of
            // cases.
            report += std::to_string(static_cast<int>(check.result)) + " " + check.error + "\n";
        }
        // The child exits 0 only when the whole report was written, and 3 otherwise.
        _exit(write(results[1], report.data(), report.size()) == static_cast<ssize_t>(report.size())
                  ? 0
                  : 3);
    }
    // The parent closes its write end, so the read loop sees end of file once the child is gone.
    close(results[1]);
    std::string report;
    char chunk[512];
    for (ssize_t n; (n = read(results[0], chunk, sizeof chunk)) > 0;) {
        report.append(chunk, static_cast<size_t>(n));
    }
    close(results[0]);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    std::istringstream lines(report);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string line;
        ASSERT_TRUE(std::getline(lines, line));
        // The symlink and /dev/tty are refused too, and the message names each path as it was
        // given.
        if (c.refused) {
            EXPECT_EQ(line.rfind(std::to_string(static_cast<int>(PortCheck::Result::NotTerminal)) +
                                     " --port " + c.path + ": is the terminal this program runs in",
                                 0),
                      0u)
                << line;
        } else {
            // The free pty passes with an empty error, so the line is just the code and a space.
            EXPECT_EQ(line, std::to_string(static_cast<int>(PortCheck::Result::Terminal)) + " ");
        }
    }
    for (const int fd : {controlMaster, controlSlave, inMaster, inSlave, freeMaster, freeSlave}) {
        close(fd);
    }
}

TEST_F(FileChecksTest, PortWatchSeesAHangUp) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    auto watch = PortWatch::Open(ttyname(slave));
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->Lost());
    // Closing the master hangs up the slave, which the watch must report.
    close(master);
    EXPECT_TRUE(watch->Lost());
    close(slave);
}

TEST_F(FileChecksTest, PortWatchSeesTheNodeGo) {
    int master = -1;
    int slave = -1;
    ASSERT_EQ(openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
    const fs::path link = dir / "ttyKLV";
    fs::create_symlink(ttyname(slave), link);
    auto watch = PortWatch::Open(link.string());
    ASSERT_NE(watch, nullptr);
    EXPECT_FALSE(watch->Lost());
    // The watch follows the name: once the link is gone the port counts as lost.
    fs::remove(link);
    EXPECT_TRUE(watch->Lost());
    // Another device under the same name is not the instrument either.
    fs::create_symlink("/dev/null", link);
    EXPECT_TRUE(watch->Lost());
    close(slave);
    close(master);
}

}  // namespace

}  // namespace klv::tools
