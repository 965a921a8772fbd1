/*
 * Turns station rows and port notes into fixed-width lines for a terminal, and into the end-of-run
 * summary. TableLines first formats every result to learn the longest one. Plan then sizes the
 * columns against the usable width, dropping the model, then the serial, then the rate while the
 * result would get fewer than kResultRoom columns, and finally squeezing the port. Line pads or
 * cuts each field to its planned width and colours only the result. SummaryLines ignores width and
 * prints every row in full.
 */
#include "tools/station/station_table.h"

#include <algorithm>
#include <cstdio>

#include "tools/core/printable_text.h"

namespace klv::tools {

namespace {

constexpr int kAssumedColumns = 80;
constexpr size_t kModelWidth = 8;
constexpr size_t kPhaseWidth = 10;
constexpr size_t kProgressWidth = 18;  // "100% 12345.6 KiB/s"
constexpr size_t kPercentWidth = 4;    // "100%"
constexpr size_t kPortFirst = 24;      // a longer name gets what the results leave over
constexpr size_t kPortLeast = 8;
// Below this the result is cut rather than another column left out.
constexpr size_t kResultRoom = 24;  // "code 16 UNABLE TO UPDATE"

constexpr const char* kGreen = "\x1b[32m";
constexpr const char* kRed = "\x1b[31m";
constexpr const char* kPlain = "\x1b[0m";

// Fit yields exactly width characters, padded or cut, while Cut only shortens; so the result, last
// on the line, is never padded.
std::string Fit(std::string text, size_t width) {
    if (text.size() > width) {
        text.resize(width);
    }
    text.resize(width, ' ');
    return text;
}

std::string Cut(std::string text, size_t width) {
    if (text.size() > width) {
        text.resize(width);
    }
    return text;
}

struct Columns {
    size_t port = 4;
    size_t serial = 0;  // 0: left out
    bool model = true;
    size_t progress = kProgressWidth;
    size_t result = kResultRoom;
};

// The width of every column but the result, each followed by one space. For example, port 12,
// serial 10, the model, the phase and full progress give 13 + 11 + 9 + 11 + 19 = 63.
size_t Used(const Columns& c) {
    return c.port + 1 + (c.serial > 0 ? c.serial + 1 : 0) + (c.model ? kModelWidth + 1 : 0) +
           kPhaseWidth + 1 + c.progress + 1;
}

Columns Plan(const std::vector<StationRow>& rows, const std::vector<PortNote>& notes, size_t width,
             size_t longestResult) {
    Columns c;
    // Six is the length of the SERIAL heading, so that column is never narrower than its heading;
    // it is capped at 20 below.
    size_t serial = 6;
    for (const StationRow& r : rows) {
        c.port = std::max(c.port, Printable(r.port).size());
        serial = std::max(serial, Printable(r.serial).size());
    }
    for (const PortNote& n : notes) {
        c.port = std::max(c.port, Printable(n.port).size());
    }
    const size_t longestPort = c.port;
    // The full length stays in longestPort, so that result room left over can give it back at the
    // end.
    c.port = std::min<size_t>(c.port, kPortFirst);
    // Without a serial number anywhere (pseudo-terminals, plain UARTs) its column is empty.
    const bool anySerial = std::any_of(rows.begin(), rows.end(),
                                       [](const StationRow& r) { return !r.serial.empty(); });
    c.serial = anySerial ? std::min<size_t>(serial, 20) : 0;
    // Left out one by one while the result has too little room.
    if (Used(c) + kResultRoom > width) {
        c.model = false;
    }
    if (Used(c) + kResultRoom > width) {
        c.serial = 0;
    }
    if (Used(c) + kResultRoom > width) {
        c.progress = kPercentWidth;
    }
    if (Used(c) + kResultRoom > width) {
        // For example, at width 40 with the port at 24, no model or serial, and progress at 4:
        // others is 17, 40 is not above 41, so room is 0. The port gets kPortLeast, 8, which
        // leaves the result 40 - 25 = 15 columns.
        const size_t others = Used(c) - c.port;
        const size_t room = width > others + kResultRoom ? width - others - kResultRoom : 0;
        c.port = std::min(c.port, std::max<size_t>(room, kPortLeast));
    }
    c.result = width > Used(c) ? width - Used(c) : 0;
    // Room the results do not need goes to a long port name.
    if (c.result > longestResult && longestPort > c.port) {
        const size_t more = std::min(longestPort - c.port, c.result - longestResult);
        c.port += more;
        c.result -= more;
    }
    return c;
}

// A port's name cut from the front: the end tells ttyACM1 from ttyACM2.
std::string FitPort(const std::string& port, size_t width) {
    // Below three columns there is no room for the two dots plus a character, so Fit cuts from the
    // end instead.
    if (port.size() <= width || width < 3) {
        return Fit(port, width);
    }
    // For example, /dev/ttyACM1 at width 8 keeps its last six characters, giving "..tyACM1".
    return ".." + port.substr(port.size() - (width - 2));
}

std::string Line(const Columns& c, size_t width, const std::string& port, const std::string& serial,
                 const std::string& model, const std::string& phase, const std::string& progress,
                 const std::string& result, const char* colour) {
    std::string line = FitPort(port, c.port) + " ";
    if (c.serial > 0) {
        line += Fit(serial, c.serial) + " ";
    }
    if (c.model) {
        line += Fit(model, kModelWidth) + " ";
    }
    line += Fit(phase, kPhaseWidth) + " " + Fit(progress, c.progress) + " ";
    // When the fixed columns already fill the width, the line is cut there and the result is left
    // out, so it still does not wrap.
    if (line.size() >= width) {
        return Cut(line, width);  // a terminal too narrow for even these
    }
    const std::string shown = Cut(result, c.result);
    // The escapes wrap text that is already cut, so they add bytes but no visible columns; an
    // empty result gets none.
    if (colour != nullptr && !shown.empty()) {
        return line + colour + shown + kPlain;
    }
    return line + shown;
}

}  // namespace

std::vector<std::string> TableLines(const std::vector<StationRow>& rows,
                                    const std::vector<PortNote>& notes, const TableLayout& layout) {
    const int columns = layout.columns > 0 ? layout.columns : kAssumedColumns;
    // One column short of the terminal so that no line wraps, with a minimum of 1; for example, 80
    // columns gives lines of 79.
    const size_t width = static_cast<size_t>(std::max(columns - 1, 1));
    std::vector<std::string> results;
    size_t longestResult = std::string("RESULT").size();
    for (const StationRow& r : rows) {
        // The code first: texts such as UNABLE TO UPDATE are shared by several codes.
        results.push_back(r.resultCode == 0  ? std::string("updated")
                          : r.resultCode > 0 ? "code " + std::to_string(r.resultCode) + " " +
                                                   Printable(r.resultText)
                                             : std::string());
        longestResult = std::max(longestResult, results.back().size());
    }
    for (const PortNote& n : notes) {
        longestResult = std::max(longestResult, n.note.size());
    }
    const Columns c = Plan(rows, notes, width, longestResult);
    std::vector<std::string> lines;
    lines.push_back(
        Line(c, width, "PORT", "SERIAL", "MODEL", "PHASE", "PROGRESS", "RESULT", nullptr));
    for (size_t i = 0; i < rows.size(); ++i) {
        const StationRow& r = rows[i];
        char progress[64] = "";
        // There is no progress text until a byte is sent, and bytesTotal above 0 keeps the
        // division defined. For example, 512 of 2048 bytes at 10240 bytes/s prints " 25%    10.0
        // KiB/s" with full room, else " 25%".
        if (r.bytesTotal > 0 && r.bytesSent > 0) {
            const int percent = static_cast<int>(r.bytesSent * 100 / r.bytesTotal);
            if (c.progress >= kProgressWidth) {
                std::snprintf(progress, sizeof progress, "%3d%% %7.1f KiB/s", percent,
                              r.bytesPerSecond / 1024.0);
            } else {
                std::snprintf(progress, sizeof progress, "%3d%%", percent);
            }
        }
        const char* colour = !layout.colour      ? nullptr
                             : r.resultCode == 0 ? kGreen
                             : r.resultCode > 0  ? kRed
                                                 : nullptr;
        lines.push_back(Line(c, width, Printable(r.port), Printable(r.serial), r.model,
                             StationPhaseName(r.phase), progress, results[i], colour));
    }
    for (const PortNote& n : notes) {
        // Notes put their state in the phase column and their note in the result column,
        // uncoloured.
        lines.push_back(Line(c, width, Printable(n.port), "", "", n.phase, "", n.note, nullptr));
    }
    return lines;
}

std::vector<std::string> SummaryLines(const StationSummary& summary,
                                      const std::vector<StationRow>& rows) {
    // For example, 3 updated and 2 failed with code 16 give "station: 3 updated, 2 failed (code
    // 16: 2)".
    std::string line = "station: " + std::to_string(summary.updated) + " updated, " +
                       std::to_string(summary.failed) + " failed";
    if (!summary.failuresByCode.empty()) {
        std::string codes;
        for (const auto& [code, n] : summary.failuresByCode) {
            codes += (codes.empty() ? "" : ", ") + std::string("code ") + std::to_string(code) +
                     ": " + std::to_string(n);
        }
        line += " (" + codes + ")";
    }
    std::vector<std::string> lines{line};
    for (const StationRow& r : rows) {
        // An empty serial or model prints as "-" so that the fields stay apart.
        lines.push_back("  " + Printable(r.port) + "  " +
                        (r.serial.empty() ? std::string("-") : Printable(r.serial)) + "  " +
                        (r.model.empty() ? std::string("-") : r.model) + "  " +
                        (r.resultCode == 0 ? std::string("updated")
                                           : "code " + std::to_string(r.resultCode) + " " +
                                                 Printable(r.resultText)));
    }
    return lines;
}

}  // namespace klv::tools
