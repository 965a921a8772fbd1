#include "tools/klvflash/flash_options.h"

#include <CLI/CLI.hpp>

#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/port_texts.h"
#include "tools/core/version_line.h"

namespace klv::tools {

namespace {

std::string Description() {
    const PortTexts& texts = SystemPortTexts();
    return std::string(
               "Updates the firmware of a KLV-series instrument over its serial port.\n"
               "Without --port it looks among the present serial ports for one whose "
               "USB vendor and product ids the package lists, and uses the first that "
               "opens. While there is none it prints WAITING... and waits: ") +
           texts.waitingHow +
           ". A port of the instrument that is present but does not open (busy, no "
           "permission) is reported once on stderr while the wait goes on.\n"
           "Before the question it prints the port, the model the instrument reported and its "
           "firmware versions. Ctrl-C or a termination request before the transfer ends at "
           "once (at the question it counts as NO). During the transfer the first Ctrl-C only "
           "warns; a second one within 3 s, or " +
           texts.termination +
           ", stops between two packets and leaves the instrument without the new firmware. "
           "During the last wait (about 10 s) the instrument stores the firmware: interrupts "
           "only remind you to keep it connected.";
}

}  // namespace

std::optional<int> ParseFlashOptions(const std::vector<std::string>& args, FlashOptions& o,
                                     std::FILE* out, std::FILE* err) {
    CLI::App app(Description(), "klvflash");
    app.footer(ExitStatusHelp(Tool::Klvflash, SystemPortTexts().termination));
    app.set_version_flag("--version", VersionLine("klvflash"));
    CLI::Option* portOpt =
        app.add_option("--port", o.ports,
                       std::string("The instrument's serial port, e.g. ") +
                           SystemPortTexts().example +
                           " (default: find it); it must be a serial port. With --station: "
                           "repeatable, and then exactly these ports are served")
            ->allow_extra_args(false);
    app.add_option("--slot", o.slots,
                   "With --station: serve PORT as --port does and show it as NAME in the "
                   "table and the summary, e.g. --slot A1=" +
                       std::string(SystemPortTexts().example) + "; repeatable")
        ->type_name("NAME=PORT")
        ->allow_extra_args(false);
    CLI::Option* waitOpt =
        app.add_option("--wait", o.waitSeconds,
                       "Without --port: give up after this many seconds without an instrument "
                       "(exit status 69); 0 waits without a limit (default). With --station: "
                       "end once nothing has happened for this many seconds")
            ->check(CLI::Range(0, 1000000));
    CLI::Option* listOpt =
        app.add_flag("--list", o.list,
                     "Print the present serial ports with their USB ids and whether the "
                     "package serves them, and exit")
            ->excludes(portOpt)
            ->excludes(waitOpt);
    CLI::Option* packageOpt = app.add_option(
        "--package", o.packagePath, "Firmware package to install instead of the one built in");
    CLI::Option* infoOpt =
        app.add_flag("--info", o.info,
                     "Connect, identify, read the version list, print all of it and stop "
                     "without sending any image (exit 0 when the package serves this "
                     "instrument, 16 or 17 when not)")
            ->excludes(listOpt);
    app.add_flag("--json", o.json,
                 "Print exactly one JSON object on stdout at the end of the run; the "
                 "messages go to stderr");
    app.add_flag("--yes", o.yes, "Answer YES to the question before the transfer")
        ->excludes(infoOpt)
        ->excludes(listOpt);
    app.add_flag("--trace", o.trace, "Print the transport's trace lines on stdout");
    CLI::Option* stationOpt = app.add_flag(
        "--station", o.station,
        "Service station: update every instrument the package serves that is present or "
        "plugged in while it runs (or exactly the --port ones), each in a worker of its "
        "own, after one question at the start; an instrument is updated once per run");
    app.add_flag("--again", o.again,
                 "With --station: update an instrument again once it was unplugged and "
                 "plugged in again")
        ->needs(stationOpt);
    app.add_option("--count", o.count,
                   "With --station: end once this many instruments were handled")
        ->check(CLI::Range(1, 1000000))
        ->needs(stationOpt);
    app.add_option("--log", o.logPath,
                   "With --station: append one JSON line per instrument and attempt to this "
                   "file, pushed to disk record by record")
        ->needs(stationOpt);
    stationOpt->excludes(listOpt)->excludes(infoOpt);
    // For the tests and the benchmark only.
    app.add_option("--x-settle-slice-ms", o.settleSliceMs)->group("");
    app.add_flag("--x-timing", o.timing)->group("");
    app.add_option("--x-sys-root", o.sysRoot)->group("");
    app.add_option("--x-dev-root", o.devRoot)->group("");
    app.add_option("--x-rescan-ms", o.rescanMs)->check(CLI::NonNegativeNumber)->group("");
    AddPackageTrustOptions(app, o.trust);
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : args) {
        argumentPointers.push_back(argument.c_str());
    }
    try {
        app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
    } catch (const CLI::ParseError& e) {
        ConsoleStream outStream(out);
        ConsoleStream errStream(err);
        const int status = app.exit(e, outStream, errStream);
        return status == 0 ? kExitOk : kExitUsage;
    }
    o.packageGiven = packageOpt->count() > 0;
    o.logGiven = app.get_option("--log")->count() > 0;
    o.waitGiven = waitOpt->count() > 0;
    return std::nullopt;
}

}  // namespace klv::tools
