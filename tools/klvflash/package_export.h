#pragma once
// klvflash --export-package FILE: the package built into this klvflash, written out byte
// for byte, so that a technician can see what it installs (klvpkg inspect FILE) and set
// up a simulated instrument to match it (klvsim --package FILE).

#include <string>

#include "tools/klvflash/run_end.h"

namespace klv::tools {

// Writes the built-in package to path; an existing file is replaced only with force.
// Returns the exit status; the run's end is said through run.
int ExportBuiltInPackage(const std::string& path, bool force, RunEnd& run, TextSink& text);

}  // namespace klv::tools
