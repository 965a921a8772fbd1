#include "tools/klvflash/station_board.h"

namespace klv::tools {

// The Windows build is made without a web server: the board is served by the Linux build only.
std::unique_ptr<StationBoard> OpenStationBoard(const FlashOptions& o, std::string& refusal) {
    if (o.serveGiven) {
        refusal =
            "--serve: this build of klvflash has no board (the Windows build is made without a "
            "web server); run the station without --serve, or on Linux to serve its board";
    }
    return nullptr;
}

}  // namespace klv::tools
