#pragma once
// klvflash history, klvflash db init, klvflash db push: the commands on the records.

#include <string>

#include "tools/klvflash/flash_options.h"
#include "tools/klvflash/klvflash_app.h"

namespace klv::tools {

// Each returns the exit status; what went wrong is said on io.err.
int RunHistoryCommand(const FlashOptions& options, const ToolStreams& io);
int RunDbInitCommand(const FlashOptions& options, const ToolStreams& io);
int RunDbPushCommand(const FlashOptions& options, const ToolStreams& io);

// Says text on io.err as one line after "klvflash: " and returns status.
int SayRefusal(const ToolStreams& io, int status, const std::string& text);

}  // namespace klv::tools
