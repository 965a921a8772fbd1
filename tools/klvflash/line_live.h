#pragma once
// The line's board on klvflash's side: a station with --db publishes its live state to
// the line's database (tools/board/station_publisher.h), and `klvflash board --db URL
// --serve [ADDRESS:]PORT` serves the line's board.

#include <memory>

#include "tools/klvflash/flash_options.h"
#include "tools/klvflash/klvflash_app.h"
#include "tools/klvflash/station_board.h"
#include "tools/records/line_database.h"

namespace klv::tools {

class LivePublisher {
  public:
    virtual ~LivePublisher() = default;
    virtual StationWatcher* Watcher() = 0;
    // The station ended: its last state is published (waiting at most 2 s).
    virtual void End() = 0;
};

// Starts publishing.
std::unique_ptr<LivePublisher> StartLivePublisher(const DatabaseAddress& database,
                                                  const StationBoardFacts& facts);

// klvflash board: the exit status; what went wrong is said on io.err.
int RunBoardCommand(const FlashOptions& options, const ToolStreams& io);

}  // namespace klv::tools
