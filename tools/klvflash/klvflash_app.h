#pragma once
// klvflash, callable in-process so that tests see exactly what the program would print
// and return: it opens the instrument's serial port (the one named, or the first present
// port that the package serves, waiting until one is plugged in), connects, checks model
// and version, says what it found, asks before it installs, transfers the package's two
// images and reports the outcome as the updater dialog does; or, with --station, serves
// many instruments at once.

#include <string>
#include <vector>

#include "tools/klvflash/flash_options.h"

namespace klv::tools {

// args: the command line as UTF-8, program name first. Returns the exit status.
int RunKlvflash(const std::vector<std::string>& args, const ToolStreams& io);

}  // namespace klv::tools
