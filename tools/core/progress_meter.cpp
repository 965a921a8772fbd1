/*
 * Builds one progress line from the byte counts, the elapsed seconds and the terminal width.
 */
#include "tools/core/progress_meter.h"

#include <algorithm>
#include <cstdio>

namespace klv::tools {

std::string ProgressLine(uint64_t sent, uint64_t total, double seconds, int columns) {
    // Everything but the bar takes 44 columns; the cursor needs one more.
    constexpr int kRest = 45;
    // E.g. 80 columns give a bar of 35, clamped to 30; 60 give 15; 48 give 3, raised to 5.
    const int kWidth = columns > 0 ? std::clamp(columns - kRest, 5, 30) : 30;
    // Clamping keeps the fraction at most 1, so the bar never fills past its width.
    if (sent > total) {
        sent = total;
    }
    // An empty total counts as complete.
    const double fraction = total == 0 ? 1.0 : static_cast<double>(sent) / total;
    const int filled = static_cast<int>(fraction * kWidth);
    std::string bar(kWidth, '-');
    bar.replace(0, filled, filled, '#');
    // Before any time has passed, the rate is 0 and nothing is divided by zero.
    const double rate = seconds > 0 ? sent / 1024.0 / seconds : 0.0;
    char line[128];
    std::snprintf(line, sizeof line, "[%s] %3d%% %7.1f of %7.1f KiB %7.1f KiB/s", bar.c_str(),
                  static_cast<int>(fraction * 100), sent / 1024.0, total / 1024.0, rate);
    return line;
}

}  // namespace klv::tools
