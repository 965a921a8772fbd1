#pragma once
// The boards' pages: HTML with its style and script inlined, made at build time from the
// files under page/ (nothing is fetched from elsewhere).

namespace klv::tools {

extern const char kBoardPage[];  // the station's board
extern const char kLinePage[];   // the line's board (klvflash board)

}  // namespace klv::tools
