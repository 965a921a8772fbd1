#include "tools/klvflash/flash_options.h"

#include <CLI/CLI.hpp>

#include <algorithm>
#include <cstddef>
#include <memory>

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

// A whole number within [low, high], said in the option's own terms when it is not one
// ("2s is not a whole number of seconds"), where the parser alone would only say that the
// value is not in range.
CLI::Validator WholeNumber(const std::string& unit, int low, int high, const std::string& example) {
    return CLI::Validator(
        [=](const std::string& value) {
            const bool digits = !value.empty() && value.size() <= 9 &&
                                std::all_of(value.begin(), value.end(),
                                            [](char c) { return c >= '0' && c <= '9'; });
            if (digits && std::stoi(value) >= low && std::stoi(value) <= high) {
                return std::string();
            }
            return ShownText(value) + " is not a whole number of " + unit + " from " +
                   std::to_string(low) + " to " + std::to_string(high) + "; for example " + example;
        },
        "");
}

// Edits (insert, delete, replace, swap two neighbours) that turn a into b.
size_t EditDistance(const std::string& a, const std::string& b) {
    std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
    for (size_t i = 0; i <= a.size(); ++i) {
        d[i][0] = i;
    }
    for (size_t j = 0; j <= b.size(); ++j) {
        d[0][j] = j;
    }
    for (size_t i = 1; i <= a.size(); ++i) {
        for (size_t j = 1; j <= b.size(); ++j) {
            const size_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + cost});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1]) {
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
            }
        }
    }
    return d[a.size()][b.size()];
}

// The option an operator most likely meant by `given` (a mistyped or shortened name), or
// nothing when none is close. The options for the tests only are never suggested.
std::optional<std::string> Suggestion(const CLI::App& app, const std::string& given) {
    std::optional<std::string> best;
    size_t bestDistance = 0;
    for (const CLI::Option* option : app.get_options()) {
        if (option->get_group().empty()) {
            continue;
        }
        for (const std::string& name : option->get_lnames()) {
            const std::string candidate = "--" + name;
            size_t distance = EditDistance(given, candidate);
            if (given.size() >= 4 && candidate.rfind(given, 0) == 0) {
                distance = 1;  // a shortened name
            }
            if (distance <= 2 && (!best || distance < bestDistance)) {
                best = candidate;
                bestDistance = distance;
            }
        }
    }
    return best;
}

bool IsOptionName(const CLI::App& app, const std::string& name) {
    const std::vector<const CLI::Option*> options = app.get_options();
    return std::any_of(options.begin(), options.end(),
                       [&](const CLI::Option* option) { return option->check_name(name); });
}

// What the parser refused, said with the option it concerns and what to do about it.
std::string RefusalOfLine(const CLI::App& app, const CLI::ParseError& e,
                          const std::vector<std::string>& args) {
    const std::string what = e.what();
    if (dynamic_cast<const CLI::ExtrasError*>(&e) != nullptr) {
        // The first word the parser did not take: an option it does not know, or a value
        // that belongs to no option.
        for (size_t i = 1; i < args.size(); ++i) {
            const std::string& arg = args[i];
            if (arg == "--") {
                break;
            }
            if (arg.size() < 2 || arg[0] != '-') {
                continue;
            }
            const std::string name = arg.substr(0, arg.find('='));
            if (IsOptionName(app, name)) {
                continue;
            }
            const auto suggestion = Suggestion(app, name);
            return "unknown option " + ShownText(name) +
                   (suggestion ? "; did you mean " + *suggestion + "?"
                               : "; klvflash --help lists the options");
        }
        const std::vector<std::string> extras = app.remaining();
        const std::string first = extras.empty() ? std::string() : extras.front();
        return "unexpected argument " + ShownText(first) +
               ": klvflash takes no file names of its own; name the port with --port and the "
               "package with --package (--port once, unless with --station)";
    }
    if (dynamic_cast<const CLI::ExcludesError*>(&e) != nullptr) {
        return what + ": they cannot be used together; leave out one of them";
    }
    if (dynamic_cast<const CLI::RequiresError*>(&e) != nullptr) {
        const std::string option = what.substr(0, what.find(' '));
        return what + ": add it, or leave out " + option;
    }
    if (dynamic_cast<const CLI::ArgumentMismatch*>(&e) != nullptr) {
        const std::string option = what.substr(0, what.find(':'));
        return option + " needs a value; klvflash --help says what it takes";
    }
    if (dynamic_cast<const CLI::ValidationError*>(&e) != nullptr) {
        return what;
    }
    return what + "; klvflash --help says what each option takes";
}

// The option column shows the option and its value. Which options go together is said in
// the descriptions ("With --station: ...") and checked by the parser; the parser's own
// "Needs: ... Excludes: ..." lists would crowd the column and, in the manual page, run
// into the description.
class OptionColumn final : public CLI::Formatter {
  public:
    std::string make_option_opts(const CLI::Option* option) const override {
        return option->get_option_text().empty() ? std::string() : " " + option->get_option_text();
    }
};

// Whether --json is on the line, for a line the parser refused.
bool AsksForJson(const std::vector<std::string>& args) {
    for (size_t i = 1; i < args.size(); ++i) {
        if (args[i] == "--") {
            break;
        }
        if (args[i] == "--json") {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<ParseEnd> ParseFlashOptions(const std::vector<std::string>& args, FlashOptions& o,
                                          std::FILE* out, const ConfigPaths& config) {
    CLI::App app(Description(), "klvflash");
    app.footer(ExitStatusHelp(Tool::Klvflash, SystemPortTexts().termination));
    app.set_version_flag("--version", VersionLine("klvflash"));
    app.formatter(std::make_shared<OptionColumn>());
    CLI::Option* portOpt =
        app.add_option("--port", o.ports,
                       std::string("The instrument's serial port, e.g. ") +
                           SystemPortTexts().example +
                           " (default: find it); it must be a serial port. With --station: "
                           "repeatable, and then exactly these ports are served")
            ->allow_extra_args(false)
            ->option_text("PATH");
    app.add_option("--slot", o.slots,
                   "With --station: serve PORT as --port does and show it as NAME in the "
                   "table and the summary, e.g. --slot A1=" +
                       std::string(SystemPortTexts().example) + "; repeatable")
        ->option_text("NAME=PORT")
        ->allow_extra_args(false);
    CLI::Option* waitOpt =
        app.add_option("--wait", o.waitSeconds,
                       "Without --port: give up after this many seconds without an instrument "
                       "(exit status 69); 0 waits without a limit (default). With --station: "
                       "end once nothing has happened for this many seconds")
            ->check(WholeNumber("seconds", 0, 1000000, "--wait 30"))
            ->option_text("SECONDS");
    CLI::Option* listOpt =
        app.add_flag("--list", o.list,
                     "Print the present serial ports with their USB ids and whether the "
                     "package serves them, and exit")
            ->excludes(portOpt)
            ->excludes(waitOpt);
    CLI::Option* packageOpt =
        app.add_option("--package", o.packagePath,
                       "Firmware package to install instead of the one built in")
            ->option_text("FILE");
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
        ->check(WholeNumber("instruments", 1, 1000000, "--count 5"))
        ->option_text("N")
        ->needs(stationOpt);
    app.add_option("--log", o.logPath,
                   "With --station: append one JSON line per instrument and attempt to this "
                   "file, pushed to disk record by record")
        ->option_text("FILE")
        ->needs(stationOpt);
    stationOpt->excludes(listOpt)->excludes(infoOpt);
    app.add_flag("--confirm", o.confirm,
                 "With --station: when an updated instrument comes back after its restart, read "
                 "its model and versions again (no transfer) and record whether they changed")
        ->needs(stationOpt);
    // The station's board.
    app.add_option("--serve", o.serve,
                   "With --station: serve the station's board, a read-only web page of the "
                   "instruments, counters and records, on this port of this computer "
                   "(127.0.0.1), or on ADDRESS:PORT (0.0.0.0:PORT: to the whole network); see "
                   "docs/board.md")
        ->option_text("[ADDRESS:]PORT")
        ->needs(stationOpt);
    CLI::Option* historyOpt =
        app.add_option("--history", o.historyPath,
                       "Keep the record of every attempt in this SQLite file instead of the "
                       "default place (see docs/line.md)")
            ->option_text("FILE");
    app.add_flag("--no-history", o.noHistory, "Keep no local history of the attempts")
        ->excludes(historyOpt);
    app.add_option("--db", o.databaseUrl,
                   "The line's PostgreSQL database, postgresql://USER@HOST:PORT/DBNAME: every "
                   "record goes there too (from the local history, sent again until the "
                   "database has it); the password from PGPASSWORD or the password file")
        ->option_text("URL");
    app.add_option("--station-name", o.stationName,
                   "The station's name in the records (default: the computer's name)")
        ->option_text("NAME");
    app.add_option("--operator", o.operatorName,
                   "The operator's name in the records (default: the login name)")
        ->option_text("NAME");
    CLI::Option* exportOpt =
        app.add_option("--export-package", o.exportPath,
                       "Write the package built into klvflash to this file, byte for byte, and "
                       "exit (klvpkg inspect FILE shows what it holds; klvsim --package FILE "
                       "simulates an instrument it serves)")
            ->option_text("FILE");
    for (const char* other :
         {"--port", "--slot", "--wait", "--list", "--package", "--info", "--json", "--yes",
          "--trace", "--station", "--again", "--count", "--log"}) {
        exportOpt->excludes(other);
    }
    app.add_flag("--force", o.force, "With --export-package: replace a file that exists")
        ->needs(exportOpt);
    // For the tests and the benchmark only.
    app.add_option("--x-settle-slice-ms", o.settleSliceMs)->group("");
    app.add_flag("--x-timing", o.timing)->group("");
    app.add_option("--x-sys-root", o.sysRoot)->group("");
    app.add_option("--x-dev-root", o.devRoot)->group("");
    app.add_option("--x-rescan-ms", o.rescanMs)->check(CLI::NonNegativeNumber)->group("");
    AddPackageTrustOptions(app, o.trust);

    CLI::App* history = app.add_subcommand(
        "history",
        "List the records of the attempts, newest first, from the local history or, with "
        "--db URL on the command line, from the line's database");
    history->fallthrough();
    history->add_option("--serial", o.serial, "Only the instrument with this serial number")
        ->option_text("SERIAL");
    history
        ->add_option("--since", o.since,
                     "Only attempts started at or after this UTC date or time, "
                     "e.g. 2026-12-01 or 2026-12-01T08:00")
        ->option_text("DATE");
    history->add_flag("--failed", o.failedOnly, "Only attempts that did not update");
    history->add_option("--limit", o.limit, "At most this many records (default: all)")
        ->check(WholeNumber("records", 1, 100000000, "--limit 50"))
        ->option_text("N");
    history->add_flag("--csv", o.csv, "Print comma-separated values with a header line");
    CLI::App* db = app.add_subcommand("db",
                                      "Set up the line's database or send it the records "
                                      "that wait in the local history");
    db->fallthrough();
    db->require_subcommand(1);
    CLI::App* dbInit = db->add_subcommand(
        "init", "Create the tables in the line's database (--db), or bring them up to date");
    dbInit->fallthrough();
    CLI::App* dbPush = db->add_subcommand(
        "push", "Send the records that wait in the local history to the line's database (--db)");
    dbPush->fallthrough();
    CLI::App* board = app.add_subcommand(
        "board",
        "Serve the line's board: every station that runs with --db, live, with the line's "
        "counts of the day and a search of its records (--db, --serve), until Ctrl+C");
    board->fallthrough();
    board
        ->add_option("--serve", o.serve,
                     "Serve the line's board on this port of this computer (127.0.0.1), or on "
                     "ADDRESS:PORT (0.0.0.0:PORT: to the whole network); see docs/board.md")
        ->option_text("[ADDRESS:]PORT");
    ConfigLayer files(config);
    files.AddOptions(app);
    std::vector<const char*> argumentPointers;
    for (const std::string& argument : args) {
        argumentPointers.push_back(argument.c_str());
    }
    try {
        app.parse(static_cast<int>(argumentPointers.size()), argumentPointers.data());
    } catch (const CLI::Success& e) {
        ConsoleStream outStream(out);
        app.exit(e, outStream, outStream);
        return ParseEnd{kExitOk, ""};
    } catch (const CLI::ParseError& e) {
        o.json = AsksForJson(args);
        return ParseEnd{kExitUsage, RefusalOfLine(app, e, args)};
    }
    std::optional<ConfigRefusal> refusal = files.Apply(app);
    if (!refusal) {
        refusal = files.HoldTrustPolicy(app, o.trust);
    }
    if (refusal) {
        return ParseEnd{refusal->status, refusal->text};
    }
    if (files.ShowRequested()) {
        WriteText(out, files.ShowText(app));
        return ParseEnd{kExitOk, ""};
    }
    o.packageGiven = packageOpt->count() > 0;
    o.logGiven = app.get_option("--log")->count() > 0;
    o.waitGiven = waitOpt->count() > 0;
    o.exportGiven = exportOpt->count() > 0;
    o.historyGiven = historyOpt->count() > 0;
    o.databaseGiven = app.get_option("--db")->count() > 0;
    o.databaseOnLine =
        std::any_of(args.begin() + (args.empty() ? 0 : 1), args.end(),
                    [](const std::string& a) { return a == "--db" || a.rfind("--db=", 0) == 0; });
    o.stationNameGiven = app.get_option("--station-name")->count() > 0;
    o.operatorGiven = app.get_option("--operator")->count() > 0;
    o.serveGiven =
        app.get_option("--serve")->count() > 0 || board->get_option("--serve")->count() > 0;
    o.serialGiven = history->get_option("--serial")->count() > 0;
    o.sinceGiven = history->get_option("--since")->count() > 0;
    if (history->parsed()) {
        o.command = FlashCommand::History;
    } else if (dbInit->parsed()) {
        o.command = FlashCommand::DbInit;
    } else if (dbPush->parsed()) {
        o.command = FlashCommand::DbPush;
    } else if (board->parsed()) {
        o.command = FlashCommand::Board;
    }
    return std::nullopt;
}

}  // namespace klv::tools
