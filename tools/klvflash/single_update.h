#pragma once
// klvflash without --station: one instrument, on the port named or the first present port
// that the package serves (waiting until one is plugged in), identified, asked about and
// updated; --info stops after the identification.

#include "package/fw_package.h"
#include "tools/core/text_sink.h"
#include "tools/klvflash/flash_options.h"
#include "tools/klvflash/records_setup.h"
#include "tools/klvflash/run_end.h"

class PortEnumerator;

namespace klv::tools {

// Returns the exit status; the run's end is said through run. An attempt that opened the
// port is kept by records (none with --info, or when records is null), stamped with stamp.
int RunSingleUpdate(const FlashOptions& options, FWPackage& package, PortEnumerator& ports,
                    TextSink& text, RunEnd& run, const ToolStreams& io, RecordKeeper* records,
                    const RecordStamp& stamp);

}  // namespace klv::tools
