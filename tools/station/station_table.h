#pragma once
// What the station shows: the live table of attempts on a terminal, and the summary at
// the end.

#include <string>
#include <vector>

#include "tools/station/station_state.h"

namespace klv::tools {

// The table's lines, heading first, each cut to fit an 80-column terminal.
std::vector<std::string> TableLines(const std::vector<StationRow>& rows);

// The summary's lines: the counts (with the failures by code), then one line per attempt.
std::vector<std::string> SummaryLines(const StationSummary& summary,
                                      const std::vector<StationRow>& rows);

}  // namespace klv::tools
