#pragma once
// The station's terminal while the live table is shown: the table is redrawn in place,
// and every message goes above it and stays there (the table is cleared, the message
// written, and the table drawn again below it). Without a table the messages are plain
// lines. Safe from any thread: the drawing thread, the workers and the interrupt thread
// all write through it.

#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "tools/core/text_sink.h"
#include "tools/station/station_table.h"

namespace klv::tools {

class StationScreen {
  public:
    // table: a live table on tableStream (a terminal that takes the cursor sequences).
    StationScreen(TextSink& text, std::FILE* tableStream, bool table);

    bool ShowsTable() const { return table; }

    // Messages above the table, in order, as one piece.
    void Notice(const std::vector<std::string>& lines);
    void Notice(const std::string& line) { Notice(std::vector<std::string>{line}); }

    // Draws the table anew at the terminal's present width; final leaves it on the screen
    // for good.
    // footer: lines below the table.
    void Draw(const std::vector<StationRow>& rows, const std::vector<PortNote>& notes,
              const std::vector<std::string>& footer, bool final);

  private:
    std::string EraseLocked();

    TextSink& text;
    std::FILE* const stream;
    const bool table;
    const bool colour;

    std::mutex mutex;
    std::vector<size_t> widths;  // the widths of the table's lines now on the screen
};

}  // namespace klv::tools
