#pragma once
// klvflash --station: a service bench's updater. It updates every instrument the
// package serves that is present or plugged in while it runs (or exactly the ports
// named with --port), each in a worker of its own with its own port and protocol
// object, after one question at the start. An instrument that was updated, or failed,
// is not started again in the same run, also not when it comes back after its restart
// with the same serial number (--again allows it once it was unplugged in between).

#include <cstdio>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "package/fw_package.h"
#include "tools/core/install_question.h"
#include "tools/core/interrupt_state.h"
#include "tools/core/text_sink.h"
#include "tools/records/attempt_record.h"
#include "tools/records/record_keeper.h"
#include "tools/station/instrument_source.h"

namespace klv::tools {

struct StationSettings {
    std::vector<std::string> ports;  // fixed wiring; empty: every port the package serves
    std::map<std::string, std::string> slotNames;  // port -> the operator's name for it
    bool yes = false;
    bool again = false;
    int count = 0;        // end once this many instruments were handled; 0: no limit
    int waitSeconds = 0;  // end once nothing happened for this long; 0: no limit
    std::string logPath;  // JSON lines, appended; empty: no log
    std::string packageName;
    std::string packageSha256;
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    int rescanMs = 2000;
    int settleSliceMs = -1;  // tests: each slice of the finish wait instead of 200 ms
    // Where each attempt's record goes besides the log (none when null), and what every
    // record shares.
    RecordKeeper* records = nullptr;
    RecordStamp stamp;
    // An updated instrument that comes back after its restart (the same serial number) is
    // read again (link, model and versions; never a transfer) and the result recorded.
    bool confirm = false;
};

// Asks YES/NO once. Gets the station's interrupt state, so that Ctrl-C ends the question.
using StationQuestion = std::function<Answer(const InterruptState&)>;

// Runs the station until --count or --wait ends it, or the operator stops it; the live
// table (on a terminal) goes to tableStream. Returns the exit status: 0 every instrument
// handled was updated; 1 at least one failed; 69 no instrument was handled; 65 the
// question was answered NO; 73 the log cannot be opened or a record could not be written
// to the log or the history (before every other status); 130/143 stopped before any
// instrument was handled.
int RunStation(const StationSettings& settings, FWPackage& package, TextSink& text,
               std::FILE* tableStream, const StationQuestion& ask);

// The same over instruments from source (tests give their own).
int RunStationWith(const StationSettings& settings, FWPackage& package, TextSink& text,
                   std::FILE* tableStream, InstrumentSource& source, const StationQuestion& ask);

}  // namespace klv::tools
