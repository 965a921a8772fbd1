#include "tools/station/station_screen.h"

#include <algorithm>
#include <cstdlib>

#include "tools/core/console.h"

namespace klv::tools {

namespace {

// The columns a line of the table takes on the screen: its colour sequences take none.
size_t VisibleWidth(const std::string& line) {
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

// Colour unless the operator asked for none (the NO_COLOR convention).
bool ColourWanted() {
    const char* const none = std::getenv("NO_COLOR");
    return none == nullptr || *none == '\0';
}

}  // namespace

StationScreen::StationScreen(TextSink& text, std::FILE* tableStream, bool table)
    : text(text), stream(tableStream), table(table), colour(table && ColourWanted()) {}

void StationScreen::Notice(const std::vector<std::string>& lines) {
    const std::lock_guard<std::mutex> hold(mutex);
    if (table) {
        WriteText(stream, EraseLocked());
    }
    for (const std::string& line : lines) {
        text.Warning(line);
    }
}

void StationScreen::Draw(const std::vector<StationRow>& rows, const std::vector<PortNote>& notes,
                         const std::vector<std::string>& footer, bool final) {
    const std::lock_guard<std::mutex> hold(mutex);
    // Measured at every redraw, so that the table follows a resize.
    const TableLayout layout{TerminalColumns(stream), colour};
    std::string out = EraseLocked();
    std::vector<std::string> lines = TableLines(rows, notes, layout);
    lines.insert(lines.end(), footer.begin(), footer.end());
    for (const std::string& line : lines) {
        out += line + "\n";
        widths.push_back(VisibleWidth(line));
    }
    if (final) {
        widths.clear();
    }
    WriteText(stream, out);
}

// Moves to the table's first line and clears from there down. A line the terminal
// rewrapped after it was made narrower takes more than one row now.
std::string StationScreen::EraseLocked() {
    if (widths.empty()) {
        return "";
    }
    const size_t columns = static_cast<size_t>(std::max(TerminalColumns(stream), 0));
    size_t rows = 0;
    for (const size_t width : widths) {
        rows += columns > 0 && width > columns ? (width + columns - 1) / columns : 1;
    }
    widths.clear();
    return "\r\x1b[" + std::to_string(rows) + "A\x1b[J";
}

}  // namespace klv::tools
