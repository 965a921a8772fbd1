#pragma once
// klvflash --station --serve: the station's board (tools/board), served by the Linux and
// the Windows build alike.

#include <memory>
#include <string>

#include "tools/core/text_sink.h"
#include "tools/klvflash/flash_options.h"
#include "tools/records/attempt_record.h"
#include "tools/station/station_snapshot.h"

namespace klv::tools {

// What the board shows of the run besides the station's state.
struct StationBoardFacts {
    RecordStamp stamp;        // the station's name and the package
    std::string digest;       // the verdict on the package's digest
    std::string historyPath;  // the local history; empty: none
    bool confirm = false;
};

class StationBoard {
  public:
    virtual ~StationBoard() = default;
    // Starts serving what the station tells Watcher().
    virtual void Start(const StationBoardFacts& facts, TextSink& text) = 0;
    virtual StationWatcher* Watcher() = 0;
    // The station has ended: open pages are told so (given a moment), then serving stops.
    virtual void End() = 0;
};

// With --serve: checks its value and takes the address and port before anything else
// starts. nullptr without --serve, or (refusal set) when the board cannot be served.
std::unique_ptr<StationBoard> OpenStationBoard(const FlashOptions& o, std::string& refusal);

}  // namespace klv::tools
