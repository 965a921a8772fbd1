#pragma once
// The board's page: HTML with its style and script inlined, made at build time from the
// files under page/ (nothing is fetched from elsewhere).

namespace klv::tools {

extern const char kBoardPage[];

}  // namespace klv::tools
