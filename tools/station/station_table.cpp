#include "tools/station/station_table.h"

#include <cstdio>

#include "tools/core/printable_text.h"

namespace klv::tools {

namespace {

// Lines of the table are cut to fit an 80-column terminal and wider.
constexpr size_t kTableWidth = 79;

std::string Fit(std::string text, size_t width) {
    if (text.size() > width) {
        text.resize(width);
    }
    text.resize(width, ' ');
    return text;
}

}  // namespace

std::vector<std::string> TableLines(const std::vector<StationRow>& rows) {
    std::vector<std::string> lines;
    lines.push_back(Fit("PORT", 14) + " " + Fit("SERIAL", 10) + " " + Fit("MODEL", 8) + " " +
                    Fit("PHASE", 10) + " " + Fit("PROGRESS", 19) + " RESULT");
    for (const StationRow& r : rows) {
        char progress[64] = "";
        if (r.bytesTotal > 0 && r.bytesSent > 0) {
            std::snprintf(progress, sizeof progress, "%3d%% %7.1f KiB/s",
                          static_cast<int>(r.bytesSent * 100 / r.bytesTotal),
                          r.bytesPerSecond / 1024.0);
        }
        lines.push_back(Fit(Printable(r.port), 14) + " " + Fit(Printable(r.serial), 10) + " " +
                        Fit(r.model, 8) + " " + Fit(StationPhaseName(r.phase), 10) + " " +
                        Fit(progress, 19) + " " + Printable(r.resultText));
    }
    for (std::string& line : lines) {
        // A line that wrapped would throw the redraw's count of lines off.
        line = line.substr(0, kTableWidth);
    }
    return lines;
}

std::vector<std::string> SummaryLines(const StationSummary& summary,
                                      const std::vector<StationRow>& rows) {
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
