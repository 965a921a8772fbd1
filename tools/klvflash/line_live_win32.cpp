#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/klvflash/line_live.h"

namespace klv::tools {

// The Windows build is made without a web server: neither the line's board nor the live
// state it shows.
std::unique_ptr<LivePublisher> StartLivePublisher(const DatabaseAddress&,
                                                  const StationBoardFacts&) {
    return nullptr;
}

int RunBoardCommand(const FlashOptions&, const ToolStreams& io) {
    WriteText(io.err,
              "klvflash: board: this build of klvflash has no web server (the Windows build is "
              "made without one); serve the line's board from the Linux build\n");
    return kExitUsage;
}

}  // namespace klv::tools
