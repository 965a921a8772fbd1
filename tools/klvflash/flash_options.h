#pragma once
// klvflash's command line: what each option asks for, and the parser that reads them.

#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tools/klvflash/config_files.h"
#include "tools/klvflash/package_trust.h"

namespace klv::tools {

// Where a run reads the operator's answer and writes its texts.
struct ToolStreams {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    int in = 0;          // a file descriptor
    ConfigPaths config;  // the configuration files to read (none unless named)
};

// What klvflash is asked to do: an update (or the station, --list, --info, ...), or one of
// the commands on the records.
enum class FlashCommand { Update, History, DbInit, DbPush, Board };

struct FlashOptions {
    FlashCommand command = FlashCommand::Update;
    std::vector<std::string> ports;
    std::vector<std::string> slots;  // --slot NAME=PORT, as given
    std::string packagePath;
    bool packageGiven = false;  // --package was on the line (maybe with an empty value)
    bool station = false;
    bool again = false;
    int count = 0;
    std::string logPath;
    bool logGiven = false;
    int waitSeconds = 0;
    bool waitGiven = false;
    bool list = false;
    bool info = false;
    bool json = false;
    bool yes = false;
    bool trace = false;
    std::string exportPath;
    bool exportGiven = false;
    bool force = false;
    PackageTrustOptions trust;

    // The records.
    std::string historyPath;  // empty: the default place
    bool historyGiven = false;
    bool noHistory = false;
    std::string databaseUrl;  // the line's database; empty: none
    bool databaseGiven = false;
    bool databaseOnLine = false;  // --db on the command line itself (not from a file)
    std::string stationName;
    bool stationNameGiven = false;
    std::string operatorName;
    bool operatorGiven = false;
    bool confirm = false;
    // The station's board: --serve [ADDRESS:]PORT.
    std::string serve;
    bool serveGiven = false;
    // klvflash history
    std::string serial;
    bool serialGiven = false;
    std::string since;
    bool sinceGiven = false;
    bool failedOnly = false;
    int limit = 0;
    bool csv = false;

    // For the tests and the benchmark only.
    int settleSliceMs = -1;  // length of each settle-wait slice instead of 200 ms
    bool timing = false;
    std::string sysRoot = "/sys";
    std::string devRoot = "/dev";
    int rescanMs = 2000;
};

// How a run ends that ends on its command line.
struct ParseEnd {
    int status = 0;
    std::string refusal;  // empty: nothing refused (--help or --version was printed on out)
};

// Reads args (program name first). Nothing when the run goes on; otherwise how it ends:
// --help or --version (printed on out), or a refused line, whose text names the option
// and what to do (the caller says it). On a refused line options.json still tells whether
// --json was on it, so that the caller can keep the promise of one object on stdout.
// The settings the command line leaves out come from the configuration files (user,
// then system); --show-config prints them all on out.
std::optional<ParseEnd> ParseFlashOptions(const std::vector<std::string>& args,
                                          FlashOptions& options, std::FILE* out,
                                          const ConfigPaths& config = {});

}  // namespace klv::tools
