/*
 * Runs one klvflash invocation. It parses the command line, refuses combinations the parser cannot
 * judge, and then branches to the export, to the records commands (history, db init, db push,
 * board), or to an update. For an update the order is fixed: plan the records, bind the station's
 * board, load the package and fill run.record with its name and SHA-256, answer --list, check
 * trust, open the records, start the board and live publisher, and run the station or a single
 * update. The helpers share one FileRead. Its bytes are empty whenever no --package was given, and
 * then the built-in package is looked up instead.
 */
#include "tools/klvflash/klvflash_app.h"

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>

#include "discovery/port_listing.h"
#include "discovery/system_ports.h"
#include "discovery/utf_text.h"
#include "package/fw_package.h"
#include "package/package_integrity.h"
#include "package/package_resource.h"
#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/file_checks.h"
#include "tools/core/flash_messages.h"
#include "tools/core/install_question.h"
#include "tools/core/json_forms.h"
#include "tools/core/port_texts.h"
#include "tools/core/quiet_thread.h"
#include "tools/core/text_sink.h"
#include "tools/core/version_line.h"
#include "tools/klvflash/line_live.h"
#include "tools/klvflash/package_export.h"
#include "tools/klvflash/package_trust.h"
#include "tools/klvflash/records_commands.h"
#include "tools/klvflash/records_setup.h"
#include "tools/klvflash/run_end.h"
#include "tools/klvflash/single_update.h"
#include "tools/klvflash/station_board.h"
#include "tools/station/station_run.h"

namespace klv::tools {

namespace {

// Builds {"ports": [...]} with ordered_json, so keys come out in the order written here. "usb" is
// null when the entry has no ids, and "serial" is null when it is empty. The text ends with a
// newline.
std::string ListJson(const std::vector<PortListEntry>& entries) {
    using Json = nlohmann::ordered_json;
    Json ports = Json::array();
    for (const PortListEntry& entry : entries) {
        ports.push_back(Json{
            {"port", Utf16ToUtf8(entry.portName)},
            {"usb", entry.usbIds
                        ? Json{{"vendorId", entry.usbIds->vendorId},
                               {"productId", entry.usbIds->productId},
                               {"id", UsbIdText(entry.usbIds->vendorId, entry.usbIds->productId)}}
                        : Json(nullptr)},
            {"serial", entry.serial.empty() ? Json(nullptr) : Json(Utf16ToUtf8(entry.serial))},
            {"served", entry.served},
            {"description", Utf16ToUtf8(entry.description)},
        });
    }
    // Indent 2 with ensure_ascii off, so non-ASCII text stays UTF-8. The replace handler turns
    // invalid UTF-8 in a port name or description into U+FFFD instead of making dump throw.
    return Json{{"ports", ports}}.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

// How the package is named in the run's JSON and the station log.
std::string PackageName(const FlashOptions& o) {
    return o.packagePath.empty() ? "(built in)" : o.packagePath;
}

// The package file's bytes as stored: those read from --package, or the built-in ones
// (none when there is none).
std::pair<const uint8_t*, uint32_t> PackageFileBytes(const FlashOptions& o, const FileRead& read) {
    // Without --package, read is default-constructed and empty, and FindEmbeddedPackage overwrites
    // both pointer and size. If there is no built-in package, size is forced to 0, so the pair
    // then describes no bytes at all.
    const uint8_t* packageBytes = read.bytes.data();
    uint32_t packageSize = static_cast<uint32_t>(read.bytes.size());
    if (o.packagePath.empty() && !FindEmbeddedPackage(&packageBytes, &packageSize)) {
        packageSize = 0;
    }
    return {packageBytes, packageSize};
}

// The SHA-256 of the package file as stored (what sha256sum prints for it), the built-in
// one included.
std::string PackageFileSha256(const FlashOptions& o, const FileRead& read) {
    const auto [bytes, size] = PackageFileBytes(o, read);
    return Sha256Hex(bytes, size);
}

// The verdict on the package's digest, for the station's board.
std::string BoardDigestVerdict(const FlashOptions& o, const FileRead& read) {
    // Uses the same choice of bytes as PackageFileBytes. A missing built-in package is named
    // "absent" here rather than being checked as zero bytes.
    const uint8_t* packageBytes = read.bytes.data();
    uint32_t packageSize = static_cast<uint32_t>(read.bytes.size());
    if (o.packagePath.empty() && !FindEmbeddedPackage(&packageBytes, &packageSize)) {
        return "absent";
    }
    return klv::package::IntegrityName(
        klv::package::CheckIntegrity(packageBytes, packageSize).verdict);
}

// What the command line asks for that the parser cannot judge alone; a refusal, or
// nothing when the run may go on.
std::optional<std::string> RefusalOfCombination(const FlashOptions& o) {
    // The checks run in this order and the first match wins. For example, two --port values
    // without --station, one of them empty, get the "given once" refusal and not the empty-name
    // one.
    if (!o.station && o.ports.size() > 1) {
        return "--port may be given once; to serve several ports use --station";
    }
    if (!o.station && !o.ports.empty() && o.waitGiven) {
        return "--wait limits the search for the instrument; with --port there is none: "
               "leave out one of them";
    }
    if (o.station && o.json) {
        return "--json reports one update; with --station use --log FILE for one record per "
               "instrument";
    }
    // An unset shell variable must never mean "the default".
    if (std::any_of(o.ports.begin(), o.ports.end(),
                    [](const std::string& p) { return p.empty(); })) {
        return std::string(
                   "--port: the device name is empty; name the instrument's serial "
                   "port (for example ") +
               SystemPortTexts().example + "), or leave --port out to find it";
    }
    if (!o.station && !o.slots.empty()) {
        return "--slot names a port of the station: use it with --station, or name the "
               "instrument's port with --port";
    }
    for (const std::string& slot : o.slots) {
        const size_t equals = slot.find('=');
        // The slot splits at its first '='. "A1=/dev/ttyUSB0" passes with equals 2. "=X" (equals
        // 0), "A1=" (equals + 1 == size) and "A1" (npos) are refused. Any later '=' belongs to the
        // port.
        if (equals == std::string::npos || equals == 0 || equals + 1 == slot.size()) {
            return "--slot " + ShownText(slot) + ": give a name and a port as NAME=PORT, " +
                   "for example A1=" + SystemPortTexts().example;
        }
    }
    if (o.exportGiven && o.exportPath.empty()) {
        return "--export-package: the file name is empty; name the file to write the built-in "
               "package to";
    }
    // An empty path must be refused here, because everywhere below an empty packagePath means the
    // built-in package.
    if (o.packageGiven && o.packagePath.empty()) {
        return "--package: the file name is empty; name a package file, or leave --package "
               "out to install the built-in package";
    }
    return std::nullopt;
}

// The station's own checks of the command line, before anything is opened.
std::optional<std::string> RefusalOfStation(const FlashOptions& o) {
    // A log path may name nothing yet or a regular file. It may not be the package file, so
    // records are never appended to the package being installed.
    if (o.logGiven && o.logPath.empty()) {
        return "--log: the file name is empty; name the log file";
    }
    if (!o.logPath.empty()) {
        const std::string kind = DescribePath(o.logPath);
        if (kind != "nothing" && kind != "a regular file") {
            return "--log " + ShownText(o.logPath) + " is " + kind +
                   "; name a file to append the records to";
        }
        if (!o.packagePath.empty() && SameFile(o.logPath, o.packagePath)) {
            return "--log " + ShownText(o.logPath) + " is the package; name another file";
        }
    }
    // Only a device that exists but is not a terminal is refused here; the other PortCheck results
    // let the station go on.
    for (const std::string& name : o.ports) {
        const PortCheck check = CheckTerminalDevice("--port", name);
        if (check.result == PortCheck::Result::NotTerminal) {
            return ShownText(check.error) + "; nothing was written";
        }
    }
    for (const std::string& slot : o.slots) {
        // The text after the first '=' is the port. RefusalOfCombination has already ensured every
        // slot contains an '=' away from both ends.
        const PortCheck check = CheckTerminalDevice("--slot", slot.substr(slot.find('=') + 1));
        if (check.result == PortCheck::Result::NotTerminal) {
            return ShownText(check.error) + "; nothing was written";
        }
    }
    return std::nullopt;
}

// Runs only from RunKlvflash, after RefusalOfCombination, with run.record already filled.
int RunStationFromOptions(const FlashOptions& o, FWPackage& package, TextSink& text, RunEnd& run,
                          const ToolStreams& io, RecordKeeper* records, const RecordStamp& stamp,
                          StationWatcher* watcher) {
    if (const auto refusal = RefusalOfStation(o)) {
        return run.Refuse(kExitUsage, *refusal);
    }
    if (!package.IsUsable()) {
        return run.End(OutcomeOfStatus(StatusPackageInvalid, ErrorPackageInvalid));
    }
    // Without USB ids the station has no way to recognise instruments on its own, so it needs
    // ports named with --port or --slot.
    if (o.ports.empty() && o.slots.empty() && package.usbIds.empty()) {
        return run.Refuse(kExitUsage,
                          "the package lists no USB vendor and product ids, so its "
                          "instruments cannot be found; name their ports with --port");
    }
    StationSettings settings;
    settings.ports = o.ports;
    // Slot ports are appended after the --port ones. slotNames is keyed by port, so a later slot
    // on the same port replaces the earlier name.
    for (const std::string& slot : o.slots) {
        const size_t equals = slot.find('=');
        settings.ports.push_back(slot.substr(equals + 1));
        settings.slotNames[slot.substr(equals + 1)] = slot.substr(0, equals);
    }
    settings.yes = o.yes;
    settings.again = o.again;
    settings.count = o.count;
    settings.waitSeconds = o.waitSeconds;
    settings.logPath = o.logPath;
    settings.sysRoot = o.sysRoot;
    settings.devRoot = o.devRoot;
    settings.rescanMs = o.rescanMs;
    settings.settleSliceMs = o.settleSliceMs;
    settings.packageName = run.record.packageName;
    settings.packageSha256 = run.record.packageFileSha256;
    settings.records = records;
    settings.stamp = stamp;
    settings.confirm = o.confirm;
    settings.watcher = watcher;
    // The yes/no question is answered on the file descriptor io.in, with the interrupt state the
    // station passes in.
    return RunStation(settings, package, text, io.err,
                      [&text, &io](const InterruptState& questionState) {
                          return AskYesNo(text, questionState, nullptr, io.in);
                      });
}

}  // namespace

// Parses the options, then builds the text sink and run end before any refusal, because how a
// refusal is said depends on --json.
int RunKlvflash(const std::vector<std::string>& args, const ToolStreams& io) {
    FlashOptions o;
    const std::optional<ParseEnd> ended = ParseFlashOptions(args, o, io.out, io.config);
    // A ParseEnd with an empty refusal means --help or --version was already printed on out.
    if (ended && ended->refusal.empty()) {
        return ended->status;  // --help or --version
    }
    // Human messages go to stdout, or to stderr when stdout carries the JSON object.
    TextSink text(o.json ? io.err : io.out, io.err, IsTerminal(io.err));
    RunEnd run(text, io.out, o.json);
    // ParseFlashOptions keeps o.json correct even for a refused line, so a --json run still gets
    // its single JSON object here.
    if (ended) {
        return run.Refuse(ended->status, ended->refusal);
    }
    if (o.json && o.trace) {
        return run.Refuse(kExitUsage, "--json and --trace both want stdout; use one of them");
    }
    if (const auto refusal = RefusalOfCombination(o)) {
        return run.Refuse(kExitUsage, *refusal);
    }
    // The export is checked before the command switch, so it wins over any subcommand and never
    // reads a package or opens a port.
    if (o.exportGiven) {
        return ExportBuiltInPackage(o.exportPath, o.force, run, text);
    }
    // Every command except Update returns here, before records are planned or a package is loaded.
    switch (o.command) {
        case FlashCommand::History:
            return RunHistoryCommand(o, io);
        case FlashCommand::DbInit:
            return RunDbInitCommand(o, io);
        case FlashCommand::DbPush:
            return RunDbPushCommand(o, io);
        case FlashCommand::Board:
            return RunBoardCommand(o, io);
        case FlashCommand::Update:
            break;
    }
    // Where the records go is checked before anything else is read or opened.
    RecordPlan plan;
    if (const auto refusal = PlanRecords(o, plan)) {
        return run.Refuse(kExitUsage, *refusal);
    }
    // --- The station's board (--serve): its address is taken here, before anything starts.
    std::unique_ptr<StationBoard> board;
    // Binding the board's address before the package is read means a taken address refuses the run
    // early.
    if (o.station) {
        std::string refusal;
        board = OpenStationBoard(o, refusal);
        if (!refusal.empty()) {
            return run.Refuse(kExitUsage, refusal);
        }
    }
    // ---

    FWPackage package;
    FileRead read;
    if (o.packagePath.empty()) {
        package.LoadFromResource();  // none or invalid: Connect reports it (96)
    } else {
        // The exit status of a failed read, such as a missing file or one over kPackageSizeLimit,
        // comes from ReadRegularFile itself.
        read = ReadRegularFile("--package", o.packagePath, kPackageSizeLimit);
        if (!read.ok) {
            return run.Refuse(read.exitStatus, ShownText(read.error));
        }
        package.Parse(read.bytes.data(), static_cast<uint32_t>(read.bytes.size()));
    }
    // run.record is filled before any step that can end the run with an outcome, so every report
    // names the package.
    run.record.package = &package;
    run.record.packageName = PackageName(o);
    run.record.packageFileSha256 = PackageFileSha256(o, read);

    const std::unique_ptr<PortEnumerator> ports = SystemPortList(o.sysRoot, o.devRoot);
    // --list returns before the trust check, so even a damaged or unsigned package still lists
    // ports, with the package deciding which are served.
    if (o.list) {
        const std::vector<PortListEntry> entries = ListPorts(*ports, package);
        WriteText(io.out, o.json ? ListJson(entries) : FormatPortList(entries));
        return kExitOk;
    }
    // A damaged or untrusted package is refused before any port is opened.
    if (const auto refusal =
            CheckPackageTrust(o.packagePath.empty() ? nullptr : &read.bytes, o.trust, io.err)) {
        // An empty headline comes back from CheckPackageTrust only when a --trust key failed to
        // load, and the error was already written on err. That case goes through Report; every
        // other outcome goes through End.
        return refusal->headline.empty() ? run.Report(*refusal) : run.End(*refusal);
    }
    // --info reads an instrument but records nothing.
    std::unique_ptr<RecordKeeper> records;
    RecordStamp stamp;
    // With --info, records stays null and stamp stays default, so nothing is recorded.
    if (!o.info) {
        std::string refusal;
        records = RecordKeeper::Open(
            plan.settings, [&text](const std::string& line) { text.Warning(line); }, refusal);
        if (!records) {
            // rfind with position 0 is a prefix test. Refusals about the line's database exit with
            // kExitConfig; every other open failure exits with kExitCannotWrite.
            const bool database = refusal.rfind("the line's database", 0) == 0;
            return run.Refuse(database ? kExitConfig : kExitCannotWrite, refusal);
        }
        stamp.station = plan.station;
        stamp.operatorName = plan.operatorName;
        stamp.tool = VersionLine("klvflash");
        stamp.packageName = run.record.packageName;
        stamp.packageSha256 = run.record.packageFileSha256;
        stamp.packageVersion = package.versionText;
        // The stamp takes the same bytes that were hashed above, the built-in ones included.
        const auto [packageBytes, packageSize] = PackageFileBytes(o, read);
        StampPackage(packageBytes, packageSize, stamp);
    }
    // --- The station's board starts serving once the package and the records are known;
    // with the line's database the station publishes its state there for the line's board.
    StationBoardFacts facts;
    // facts are built whether or not anything serves them; they are read only when the board or
    // the live publisher exists.
    facts.stamp = stamp;
    facts.digest = BoardDigestVerdict(o, read);
    facts.historyPath = plan.settings.historyPath;
    facts.confirm = o.confirm;
    std::unique_ptr<LivePublisher> live;
    {
        // Their threads start before the station watches Ctrl-C: they must leave it to it.
        const QuietThreads quiet;
        if (board) {
            board->Start(facts, text);
        }
        // Live publishing needs all three: --station, opened records (so not --info), and a
        // configured line database.
        if (o.station && records && plan.settings.database) {
            live = StartLivePublisher(*plan.settings.database, facts);
        }
    }
    // When neither the board nor the publisher is present, Empty() makes the station run without a
    // watcher.
    StationFanOut watchers;
    watchers.Add(board ? board->Watcher() : nullptr);
    watchers.Add(live ? live->Watcher() : nullptr);
    // ---
    const int status =
        o.station ? RunStationFromOptions(o, package, text, run, io, records.get(), stamp,
                                          watchers.Empty() ? nullptr : &watchers)
                  : RunSingleUpdate(o, package, *ports, text, run, io, records.get(), stamp);
    // The board and publisher are ended after the run and before records->Finish, so their last
    // state is sent first.
    if (board) {
        board->End();
    }
    if (live) {
        live->End();
    }
    if (records && records->HasDatabase()) {
        // Finish gets 5000 and returns how many records still wait for the database. Those are
        // only warned about, and the run's status is left unchanged.
        const int64_t waiting = records->Finish(5000);
        if (waiting > 0) {
            text.Warning("klvflash: " + std::to_string(waiting) +
                         (waiting == 1 ? " record waits" : " records wait") +
                         " for the line's database in " + records->HistoryDescription() +
                         "; the next run sends them, or klvflash db push --db URL");
        }
    }
    return status;
}

}  // namespace klv::tools
