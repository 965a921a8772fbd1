// The live table's lines: what fits a terminal of each width, the result's code, colour,
// and the lines of ports without an attempt.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tools/station/station_table.h"

namespace klv::tools {

namespace {

// The columns a line takes on the screen (colour sequences take none).
size_t Shown(const std::string& line) {
    size_t width = 0;
    bool sequence = false;
    for (const char c : line) {
        if (c == '\x1b') {
            sequence = true;
        } else if (sequence) {
            sequence = c != 'm';
        } else {
            ++width;
        }
    }
    return width;
}

StationRow Row(std::string port, int code, std::string text, StationPhase phase) {
    StationRow row;
    row.port = std::move(port);
    row.serial = "KLVSIM0001";
    row.model = "4B4C5632";
    row.phase = phase;
    row.bytesTotal = 1000;
    row.bytesSent = code < 0 ? 500 : 1000;
    row.bytesPerSecond = 40960;
    row.resultCode = code;
    row.resultText = std::move(text);
    return row;
}

const std::string kModelRejected =
    "UNABLE TO UPDATE This package does not serve this instrument's model; use the "
    "package made for it.";
const std::string kVersionRejected =
    "UNABLE TO UPDATE This package does not serve the instrument's firmware version; use "
    "the package made for it.";

std::vector<StationRow> Bench() {
    return {
        Row("/dev/ttyACM0", -1, "", StationPhase::Transfer),
        Row("/dev/ttyACM1", 0, "updated", StationPhase::Done),
        Row("/dev/ttyACM2", 16, kModelRejected, StationPhase::Failed),
        Row("/dev/serial/by-path/pci-0000:00:14.0-usb-0:4.2:1.0", 17, kVersionRejected,
            StationPhase::Failed),
    };
}

const std::vector<PortNote> kNotes = {{"/dev/ttyACM5", "waiting", "not there yet"}};

std::string Find(const std::vector<std::string>& lines, const std::string& text) {
    for (const std::string& line : lines) {
        if (line.find(text) != std::string::npos) {
            return line;
        }
    }
    return "";
}

}  // namespace

TEST(StationTable, EveryLineFitsTheTerminalAndKeepsWhatMatters) {
    // At every width: no line reaches the last column (a wrapped line breaks the redraw),
    // and the end of the port's name, the phase, the percentage and the result's code
    // stay visible.
    for (const int columns : {40, 60, 80, 120, 160, 0}) {
        for (const bool colour : {false, true}) {
            const std::vector<std::string> lines = TableLines(Bench(), kNotes, {columns, colour});
            const size_t limit = columns > 0 ? static_cast<size_t>(columns) : 80;
            ASSERT_EQ(lines.size(), 6u);
            for (const std::string& line : lines) {
                EXPECT_LT(Shown(line), limit) << columns << ": " << line;
            }
            EXPECT_NE(Find(lines, "transfer").find(" 50%"), std::string::npos) << columns;
            EXPECT_NE(Find(lines, "ACM1").find("updated"), std::string::npos) << columns;
            EXPECT_NE(Find(lines, "ACM2").find("code 16"), std::string::npos) << columns;
            EXPECT_NE(Find(lines, "code 17"), "") << columns;
            EXPECT_NE(Find(lines, "ACM5").find("waiting"), std::string::npos) << columns;
        }
    }
}

TEST(StationTable, AWideTerminalShowsTheWholeResult) {
    const std::vector<std::string> lines = TableLines(Bench(), {}, {200, false});
    EXPECT_NE(Find(lines, "code 16 " + kModelRejected), "");
    EXPECT_NE(Find(lines, "code 17 " + kVersionRejected), "");
    // The long port name is shown whole too, and the serial number and the model.
    EXPECT_NE(Find(lines, "pci-0000:00:14.0-usb-0:4.2:1.0"), "");
    EXPECT_NE(Find(lines, "KLVSIM0001 4B4C5632"), "");
}

TEST(StationTable, ColourMarksTheResultWithTheWordStillThere) {
    const struct {
        bool colour;
        std::string updated;
        std::string failed;
    } cases[] = {
        {true, "\x1b[32mupdated\x1b[0m", "\x1b[31mcode 16 UNABLE TO UPDATE"},
        {false, "updated", "code 16 UNABLE TO UPDATE"},
    };
    for (const auto& c : cases) {
        const std::vector<std::string> lines = TableLines(Bench(), kNotes, {160, c.colour});
        EXPECT_NE(Find(lines, c.updated), "") << c.colour;
        EXPECT_NE(Find(lines, c.failed), "") << c.colour;
        if (!c.colour) {
            for (const std::string& line : lines) {
                EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
            }
        }
        // A running attempt and the heading have no colour.
        EXPECT_EQ(Find(lines, "transfer").find('\x1b'), std::string::npos);
        EXPECT_EQ(lines.front().find('\x1b'), std::string::npos);
    }
}

}  // namespace klv::tools
