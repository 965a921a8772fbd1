// klvsim: a simulated KLV instrument on a pseudo-terminal or a serial device. It answers
// the update protocol, checks every packet the host sends, compares the images it
// received with a package, and misbehaves on demand.

#include <CLI/CLI.hpp>

#include <cstdio>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/fw_package.h"
#include "tools/core/exit_status.h"
#include "tools/core/file_checks.h"
#include "tools/core/printable_text.h"
#include "tools/core/version_line.h"
#include "tools/klvsim/run_summary.h"
#include "tools/klvsim/serial_endpoint.h"
#include "tools/sim/fault_names.h"
#include "tools/sim/full_speed_link.h"
#include "tools/sim/instrument_engine.h"

using klv::sim::FullSpeedLink;
using klv::sim::InstrumentConfig;
using klv::sim::InstrumentEngine;

namespace {

// Version texts longer than this are refused before the line is opened.
constexpr size_t kMaxVersionText = 65535 - 4;

// Shown at the top of --help.
const char* const kDescription =
    "A simulated KLV-series instrument. It opens a pseudo-terminal (or --device), prints on "
    "its first line the path the host should open, answers the update protocol there and "
    "checks every packet the host sends. At the end it prints what it received and its "
    "verdict.";

const std::string kExitStatuses = klv::tools::ExitStatusHelp(klv::tools::Tool::Klvsim);

// Takes exactly 8 hex digits of either case, read two at a time into the 4 bytes in the order
// written: "0a1B2c3D" gives {0x0A, 0x1B, 0x2C, 0x3D}. Any other length, or any character that is
// not a hex digit, gives nothing.
std::optional<ModelId> ParseModel(const std::string& text) {
    if (text.size() != 8) {
        return std::nullopt;
    }
    ModelId id{};
    for (size_t i = 0; i < 4; ++i) {
        unsigned value = 0;
        for (size_t j = 0; j < 2; ++j) {
            const char c = text[2 * i + j];
            const int digit = (c >= '0' && c <= '9')   ? c - '0'
                              : (c >= 'a' && c <= 'f') ? c - 'a' + 10
                              : (c >= 'A' && c <= 'F') ? c - 'A' + 10
                                                       : -1;
            if (digit < 0) {
                return std::nullopt;
            }
            value = value * 16 + static_cast<unsigned>(digit);
        }
        id[i] = static_cast<uint8_t>(value);
    }
    return id;
}

// 0, or the exit status with the reason in *error.
int LoadPackage(const std::string& path, FWPackage& package, std::string* error) {
    const klv::tools::FileRead read =
        klv::tools::ReadRegularFile("--package", path, klv::tools::kPackageSizeLimit);
    if (!read.ok) {
        *error = read.error;
        return read.exitStatus;
    }
    package.Parse(read.bytes.data(), static_cast<uint32_t>(read.bytes.size()));
    // A package that parses but is not usable is refused with its own exit status; a failed read
    // passes on ReadRegularFile's message and status.
    if (!package.IsUsable()) {
        *error = "--package " + path + ": not a usable package (invalid, or no image 1)";
        return klv::tools::kExitPackageUnusable;
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    CLI::App app(kDescription, "klvsim");
    app.get_formatter()->column_width(34);
    app.set_version_flag("--version", klv::tools::VersionLine("klvsim"));

    std::string packagePath;
    std::string modelText;
    std::vector<std::string> versions;
    bool noVersions = false;
    int maxPacket = 1024;
    std::vector<std::string> faultTexts;
    std::string devicePath;
    std::string linkPath;
    // Overwritten from keepServing after parsing, so only --no-exit-after-finish changes the value
    // that is used.
    bool exitAfterFinish = true;
    int timeoutSeconds = 60;
    bool quiet = false;
    bool trace = false;

    // The options kept as pointers are checked after parsing for given but empty values;
    // versionOption and exitOption also serve excludes().
    auto* packageOption =
        app.add_option("--package", packagePath,
                       "Package to compare the received images with; also gives the model "
                       "(its first model id) and a version (its first prefix + \"00\")")
            ->option_text("FILE");
    auto* modelOption = app.add_option("--model", modelText,
                                       "Model id reported by identify: 8 hex digits, in wire "
                                       "order (default: the package's first, else 00000000)")
                            ->option_text("HEX8");
    // allow_extra_args(false) makes each --fw-version take one value, so several versions need the
    // option repeated.
    auto* versionOption =
        app.add_option("--fw-version", versions,
                       "A firmware version entry to report, repeatable, in order (default: "
                       "one matching the package, else none)")
            ->allow_extra_args(false)
            ->option_text("TEXT");
    // CLI11 refuses this flag together with --fw-version. The empty list is applied after the
    // package and --fw-version have set theirs.
    app.add_flag("--no-versions", noVersions,
                 "Report an empty version list (not with --fw-version)")
        ->excludes(versionOption)
        ->option_text(" ");
    // CLI::Range keeps the value within 16 bits, so the cast to uint16_t below cannot truncate.
    app.add_option("--max-packet", maxPacket,
                   "Packet size reported to the host, 0 to 65535 (default 1024)")
        ->check(CLI::Range(0, 65535))
        ->option_text("N");
    app.add_option("--fault", faultTexts,
                   "Misbehave once at a step: STEP[:K]:KIND[:MS], repeatable (see below)")
        ->allow_extra_args(false)
        ->option_text("FAULT");
    auto* deviceOption = app.add_option("--device", devicePath,
                                        "Serve this serial device instead of a new "
                                        "pseudo-terminal (not with --link)")
                             ->option_text("PATH");
    // Excludes --device, so the link is made only to a pseudo-terminal this program opens.
    auto* linkOption = app.add_option("--link", linkPath,
                                      "Also make a symbolic link PATH to the pseudo-terminal "
                                      "(e.g. Wine's dosdevices/com5); removed at the end")
                           ->excludes(deviceOption)
                           ->option_text("PATH");
    bool keepServing = false;
    // Only restates the default; the setting actually used is derived from keepServing after
    // parsing.
    auto* exitOption = app.add_flag("--exit-after-finish", exitAfterFinish,
                                    "End once the finish command is acknowledged (default)")
                           ->option_text(" ");
    app.add_flag("--no-exit-after-finish", keepServing, "Go on serving after the finish command")
        ->excludes(exitOption)
        ->option_text(" ");
    // NonNegativeNumber refuses negative values; 0 becomes an idle timeout of -1 below.
    app.add_option("--timeout", timeoutSeconds,
                   "End when nothing arrives for this many seconds; 0: never (default 60)")
        ->check(CLI::NonNegativeNumber)
        ->option_text("SECONDS");
    app.add_flag("--quiet", quiet, "Print only the path and the verdict line");
    app.add_flag("--trace", trace, "Print every packet in both directions on stderr");
    std::string linkModel = "none";
    app.add_option("--link-model", linkModel,
                   "Pace the line as the instrument's USB would: full-speed (64-byte "
                   "packets, at most 19 a 1 ms frame each way, a reply leaves in the next "
                   "frame) or none (as fast as the line goes; default)")
        ->check(CLI::IsMember({"none", "full-speed"}))
        ->option_text("MODEL");
    // The footer joins the fault syntax help, the examples, the notes and the exit statuses, in
    // that order.
    app.footer(klv::sim::FaultNamesHelp() +
               "Examples: --fault sync:no-reply  --fault image1-chunk:3:gone  "
               "--fault finish:delay:800\n"
               "A fault whose step is never reached is listed as not reached, and the "
               "verdict says so.\n"
               "SIGINT and SIGTERM end the run with the verdict as well.\n" +
               kExitStatuses);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the error. Its 0 for help and version is kept
        // as 0, and anything else becomes the usage status.
        const int status = app.exit(e);
        return status == 0 ? 0 : klv::tools::kExitUsage;
    }
    // An empty value (an unset shell variable) never means "the default".
    for (const auto* option : {packageOption, modelOption, deviceOption, linkOption}) {
        // count() > 0 separates an option given with an empty value, which is refused here, from
        // one that was left out.
        if (option->count() > 0 && option->as<std::string>().empty()) {
            std::fprintf(stderr, "klvsim: %s: the value is empty\n", option->get_name().c_str());
            return klv::tools::kExitUsage;
        }
    }
    if (!devicePath.empty()) {
        // Only a device found not to be a terminal is refused here; any other result lets the run
        // go on to OpenDevice.
        const klv::tools::PortCheck check = klv::tools::CheckTerminalDevice("--device", devicePath);
        if (check.result == klv::tools::PortCheck::Result::NotTerminal) {
            std::fprintf(stderr, "klvsim: %s; nothing was written\n",
                         klv::tools::Printable(check.error).c_str());
            return klv::tools::kExitUsage;
        }
    }

    // Since the two flags exclude each other, this gives true unless --no-exit-after-finish was
    // passed.
    exitAfterFinish = !keepServing;
    InstrumentConfig config;
    config.maxPacket = static_cast<uint16_t>(maxPacket);
    config.stopAfterFinish = exitAfterFinish;
    // Seconds become milliseconds, so 60 gives 60000; 0 gives -1, which the option text calls
    // never.
    config.idleTimeoutMs = timeoutSeconds > 0 ? timeoutSeconds * 1000 : -1;

    std::string error;
    std::unique_ptr<FWPackage> package;
    // The package supplies defaults first, and --model, --fw-version and --no-versions override
    // them in that order below. --no-versions therefore empties the list whatever the package
    // gave.
    if (!packagePath.empty()) {
        package = std::make_unique<FWPackage>();
        const int loaded = LoadPackage(packagePath, *package, &error);
        if (loaded != 0) {
            std::fprintf(stderr, "klvsim: %s\n", klv::tools::Printable(error).c_str());
            return loaded;
        }
        if (!package->modelIds.empty()) {
            config.modelId = package->modelIds.front();
        }
        if (!package->versionPrefixes.empty()) {
            const VersionPrefix& prefix = package->versionPrefixes.front();
            // The first prefix with "00" appended is the only version reported: prefix "1.2."
            // gives "1.2.00".
            config.versions = {
                std::string(reinterpret_cast<const char*>(prefix.prefix), prefix.prefixLength) +
                "00"};
        }
    }
    // --model replaces the package's model; with neither, config keeps its own model.
    if (!modelText.empty()) {
        const auto model = ParseModel(modelText);
        if (!model) {
            std::fprintf(stderr, "klvsim: --model %s: 8 hex digits expected\n", modelText.c_str());
            return klv::tools::kExitUsage;
        }
        config.modelId = *model;
    }
    if (!versions.empty()) {
        config.versions = versions;
    }
    if (noVersions) {
        config.versions.clear();
    }
    // Checked after every source of versions has been applied, so a long text built from the
    // package's prefix is refused too.
    for (const auto& text : config.versions) {
        if (text.size() > kMaxVersionText) {
            std::fprintf(stderr, "klvsim: a version text may hold at most %zu bytes\n",
                         kMaxVersionText);
            return klv::tools::kExitUsage;
        }
    }
    // Faults are parsed and kept in the order given; the first that does not parse ends the run
    // with ParseFault's message.
    for (const auto& text : faultTexts) {
        const auto fault = klv::sim::ParseFault(text, &error);
        if (!fault) {
            std::fprintf(stderr, "klvsim: %s\n", error.c_str());
            return klv::tools::kExitUsage;
        }
        config.faults.push_back(*fault);
    }

    SerialEndpoint line;
    // Without --device a pseudo-terminal is opened, with linkPath passed along, which is empty
    // when --link is not given.
    const bool opened = devicePath.empty() ? line.OpenPseudoTerminal(linkPath, &error)
                                           : line.OpenDevice(devicePath, &error);
    if (!opened) {
        std::fprintf(stderr, "klvsim: %s\n", error.c_str());
        return klv::tools::kExitPortUnusable;
    }
    // The host path is the first line on standard output and is flushed at once, so a script
    // waiting for it can open the line before anything else is printed.
    std::printf("%s\n", line.HostPath().c_str());
    std::fflush(stdout);

    InstrumentEngine engine(config);
    engine.onGone = [&line] { line.Close(); };
    // Every pause the engine asks for waits on the line, and when PauseUnlessSignalled reports a
    // signal the engine is stopped, so the run still ends with its summary.
    engine.sleepMs = [&line, &engine](int ms) {
        if (line.PauseUnlessSignalled(ms)) {
            engine.Stop();
        }
    };
    // Without --trace no trace callback is set.
    if (trace) {
        engine.onTrace = [](const std::string& text) {
            std::fprintf(stderr, "%s\n", text.c_str());
        };
    }
    std::string linkLine;
    if (linkModel == "full-speed") {
        // The pacing wrapper sits between the engine and the line, and its figures are read once
        // the run returns.
        FullSpeedLink paced(line);
        engine.Run(paced);
        const FullSpeedLink::Figures f = paced.Report();
        char text[256];
        // The last figure is how far the actual time exceeds the model minimum: 1.2 s against 1.0
        // s prints +20.0 %. A minimum of 0 prints 0.0 instead of dividing by zero.
        std::snprintf(
            text, sizeof text,
            "link: full-speed, %d host packets, %d replies, first packet to last "
            "reply %.3f s, model minimum %.3f s (%+.1f %%)",
            f.hostPackets, f.replies, f.actualSeconds, f.minimumSeconds,
            f.minimumSeconds > 0 ? 100.0 * (f.actualSeconds / f.minimumSeconds - 1) : 0.0);
        // Stays empty under --link-model none, the default.
        linkLine = text;
    } else {
        engine.Run(line);
    }
    // Runs after either link model, before the summary is printed.
    line.Drain(2000);
    line.Close();

    // Gathers why the engine stopped, any signal, the idle limit in seconds, the faults asked for
    // and the link line, for PrintSummary.
    RunEnding ending;
    ending.end = engine.Report().end;
    ending.signal = line.Signal();
    ending.idleSeconds = timeoutSeconds;
    ending.faultsAsked = config.faults;
    ending.linkLine = linkLine;
    // package is null without --package, and PrintSummary's return value becomes the exit status.
    return PrintSummary(stdout, engine, package.get(), ending, quiet);
}
