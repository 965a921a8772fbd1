#pragma once
// What the station shows: the live table of attempts on a terminal, and the summary at
// the end.

#include <string>
#include <vector>

#include "tools/station/station_state.h"

namespace klv::tools {

// How the live table is drawn.
struct TableLayout {
    int columns = 0;      // the terminal's width; 0 when unknown (80 is assumed)
    bool colour = false;  // results in colour: green updated, red failed
};

// A line of the table for a port without an attempt to show: a port named with --port
// that is not there yet, or one that holds an instrument the station does not serve.
struct PortNote {
    std::string port;   // as shown
    std::string phase;  // e.g. "waiting"
    std::string note;   // in the result's column
};

// The table's lines, heading first: the attempts, then the notes. Every line stays one
// column short of the width (a line that wraps would throw the redraw's count of lines
// off); what does not fit is left out column by column (the model first, then the serial
// number, then the rate) before the result is cut. A failed result starts with its code.
std::vector<std::string> TableLines(const std::vector<StationRow>& rows,
                                    const std::vector<PortNote>& notes, const TableLayout& layout);

// The summary's lines: the counts (with the failures by code), then one line per attempt.
std::vector<std::string> SummaryLines(const StationSummary& summary,
                                      const std::vector<StationRow>& rows);

}  // namespace klv::tools
