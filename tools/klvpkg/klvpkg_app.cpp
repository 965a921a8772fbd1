/*
 * Implements the klvpkg command line: RunKlvpkg declares the build and inspect subcommands, lets
 * AddIntegrityCommands add its options and commands to the same IntegrityCli, parses, and
 * dispatches. The integrity commands are tried first, and otherwise build or inspect runs. Build
 * refuses a bad request before it writes anything, going from cheap checks on the paths to reading
 * images and encoding, and only then writes the package. Inspect reads the file, gets the
 * integrity lines or JSON keys, parses the package and prints a summary or JSON. With --check, a
 * bad package gives a failing status.
 */
#include "tools/klvpkg/klvpkg_app.h"

#include <CLI/CLI.hpp>
#include <ostream>

#include "package/fw_package.h"
#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/file_checks.h"
#include "tools/core/printable_text.h"
#include "tools/core/version_line.h"
#include "tools/klvpkg/build_command.h"
#include "tools/klvpkg/file_io.h"
#include "tools/klvpkg/integrity_commands.h"
#include "tools/klvpkg/package_problem.h"
#include "tools/klvpkg/package_report.h"

namespace {

using klv::tools::DescribePath;
using klv::tools::ExitStatusHelp;
using klv::tools::FileRead;
using klv::tools::kExitCannotWrite;
using klv::tools::kExitCheckFailed;
using klv::tools::kExitOk;
using klv::tools::kExitUsage;
using klv::tools::kPackageSizeLimit;
using klv::tools::ReadRegularFile;
using klv::tools::SameFile;
using klv::tools::ShownText;
using klv::tools::Tool;
using klv::tools::VersionLine;

// Built once at start-up and shared as the footer of the top-level help and of each subcommand's
// help.
const std::string kExitStatuses = ExitStatusHelp(Tool::Klvpkg);

// Every refusal goes through here, so each message ends with "; nothing written" and the caller's
// status comes back unchanged: Refuse(err, "build", "x", kExitUsage) prints "klvpkg build: x;
// nothing written" and returns kExitUsage.
int Refuse(std::ostream& err, const char* command, const std::string& why, int status) {
    err << "klvpkg " << command << ": " << ShownText(why) << "; nothing written\n";
    return status;
}

// The checks on -o run before any image is read. The contents, the integrity options and the
// identifiers are checked next, and the file is written only after BuildPackage succeeds.
int Build(const BuildRequest& request, const IntegrityCli& cli, std::ostream& out,
          std::ostream& err) {
    if (request.output.empty()) {
        return Refuse(err, "build", "-o: the file name is empty; name the package to write",
                      kExitUsage);
    }
    if (request.output == "-") {
        return Refuse(err, "build",
                      "-o -: packages are written to files only, never to standard output; "
                      "name a file",
                      kExitUsage);
    }
    // Each given path is compared with -o both as text and with SameFile, so a second name for the
    // same file is caught too. Empty paths, as for an absent --image2 or --sign, are skipped.
    for (const auto& [option, path] :
         {std::pair<const char*, const std::string&>{"--image1", request.image1},
          {"--image2", request.image2},
          {"--sign", cli.signKey}}) {
        if (!path.empty() && (path == request.output || SameFile(path, request.output))) {
            return Refuse(err, "build",
                          std::string("-o ") + request.output + " is also " + option +
                              "; write the package to another file",
                          kExitUsage);
        }
    }
    const std::string kind = DescribePath(request.output);
    // A path whose description starts with "a " but is not "a regular file" is refused. A
    // description that does not start with "a " lets the build go on.
    if (kind.rfind("a ", 0) == 0 && kind != "a regular file") {
        return Refuse(err, "build",
                      "-o " + request.output + " is " + kind + "; name a file to write",
                      kExitUsage);
    }
    // An existing regular file is replaced only with --force, and this refusal takes the
    // cannot-write status rather than the usage status.
    if (kind == "a regular file" && !request.force) {
        return Refuse(err, "build",
                      "-o " + request.output +
                          " already exists; pass --force to replace it, or name another file",
                      kExitCannotWrite);
    }
    std::string error;
    // The usage status is the default; ContentsFromRequest may store another one through the
    // pointer when it fails.
    int status = kExitUsage;
    auto contents = ContentsFromRequest(request, error, &status);
    if (!contents) {
        return Refuse(err, "build", error, status);
    }
    std::optional<klv::package::KeyPair> signingKey;
    // Runs before the model and USB checks, so a --no-digest or --sign refusal is reported first.
    // signingKey stays in scope until the build returns, as the header requires.
    if (!ApplyBuildIntegrity(cli, *contents, signingKey, error)) {
        return Refuse(err, "build", error, kExitUsage);
    }
    // An instrument takes only a package that names its model; the USB ids are how its
    // port is found.
    if (contents->modelIds.empty()) {
        return Refuse(err, "build",
                      "no --model: an instrument accepts only a package that names its model; "
                      "give each model id the package is for",
                      kExitUsage);
    }
    // This check and the next one together let exactly one of --usb and --without-usb-ids be in
    // force.
    if (contents->usbIds.empty() && !request.withoutUsbIds) {
        return Refuse(err, "build",
                      "no --usb: without USB ids nothing finds the instruments by themselves; "
                      "give each VID:PID, or pass --without-usb-ids for a package used only "
                      "with named ports",
                      kExitUsage);
    }
    if (!contents->usbIds.empty() && request.withoutUsbIds) {
        return Refuse(err, "build", "--without-usb-ids contradicts --usb; give one of them",
                      kExitUsage);
    }
    std::vector<uint8_t> bytes;
    try {
        bytes = klv::package::BuildPackage(*contents);
    } catch (const std::exception& e) {
        // The writer refuses contents the container cannot carry.
        return Refuse(err, "build", e.what(), kExitUsage);
    }
    // Only a failed write takes the cannot-write status at this stage.
    if (!WriteFileAtomically(request.output, bytes, error)) {
        return Refuse(err, "build", error, kExitCannotWrite);
    }
    // The last word names the strongest protection present: a signer wins over a digest, and "no
    // digest" is printed only when neither is set.
    out << "klvpkg build: wrote " << ShownText(request.output) << " (" << bytes.size() << " bytes, "
        << (request.plain ? "plain" : "scrambled")
        << (contents->signer   ? ", signed"
            : contents->digest ? ", with digest"
                               : ", no digest")
        << ")\n";
    return kExitOk;
}

int Inspect(const std::string& path, bool json, bool check, const IntegrityCli& cli,
            std::ostream& out, std::ostream& err) {
    // The read's message is printed after "klvpkg " alone, and its exit status is returned
    // unchanged.
    const FileRead read = ReadRegularFile("inspect", path, kPackageSizeLimit);
    if (!read.ok) {
        err << "klvpkg " << ShownText(read.error) << "\n";
        return read.exitStatus;
    }
    std::string error;
    // Integrity is examined from the same raw bytes before the package is parsed, so an unusable
    // --trust key stops inspection before anything is printed.
    const auto integrity = InspectIntegrity(read.bytes, cli, error);
    if (!integrity) {
        err << "klvpkg inspect: " << ShownText(error) << "\n";
        return kExitUsage;  // a --trust key that cannot be used
    }
    // Parse takes the size as 32 bits; the read was limited by kPackageSizeLimit.
    FWPackage package;
    package.Parse(read.bytes.data(), static_cast<uint32_t>(read.bytes.size()));
    out << (json ? PackageJson(package, read.bytes, integrity->json)
                 : PackageSummary(package, read.bytes, path) + integrity->lines);
    // A package whose digest does not match is damaged, and one that names no model serves
    // no instrument: neither passes.
    const bool usable = package.IsUsable() && !package.modelIds.empty() &&
                        integrity->json["integrity"] != "mismatch";
    package.Release();
    // Without --check the verdict is computed but ignored, and the status is success whatever the
    // package holds.
    if (check && !usable) {
        return kExitCheckFailed;
    }
    return kExitOk;
}

}  // namespace

int RunKlvpkg(int argc, const char* const* argv, std::ostream& out, std::ostream& err) {
    CLI::App app{"Builds and inspects KLV firmware packages.", "klvpkg"};
    app.set_version_flag("--version", VersionLine("klvpkg"));
    app.footer(kExitStatuses);
    // After a successful parse exactly one subcommand ran, so one that is neither an integrity
    // command nor build must be inspect.
    app.require_subcommand(1);

    BuildRequest request;
    CLI::App* build = app.add_subcommand("build", "Write a package from images and identifiers");
    build->footer(kExitStatuses);
    build
        ->add_option("-o,--output", request.output,
                     "Package file to write (a file; standard output is refused); written "
                     "whole or not at all, never over one of the images, nor over an "
                     "existing file without --force")
        ->required()
        ->option_text("FILE");
    // Both image options are kept as pointers so that, after parsing, an option given with an
    // empty value can be told apart from one not given.
    CLI::Option* image1 =
        build->add_option("--image1", request.image1, "Main firmware image (required, not empty)")
            ->required()
            ->option_text("FILE");
    CLI::Option* image2 =
        build->add_option("--image2", request.image2, "Second image, sent before image1")
            ->option_text("FILE");
    build
        ->add_option("--model", request.models,
                     "Model identifier, 8 hex digits (repeatable; at least one)")
        ->option_text("HEX8");
    build
        ->add_option("--usb", request.usbIds,
                     "USB VID:PID in hex (repeatable; at least one, or --without-usb-ids)")
        ->option_text("VID:PID");
    build
        ->add_option("--prefix", request.prefixes,
                     "Accepted firmware version prefix, 1-32 bytes (repeatable)")
        ->option_text("TEXT");
    build
        ->add_option("--version-text", request.versionText,
                     "Version text shown to the user, at most 49 bytes")
        ->option_text("TEXT");
    build->add_flag("--without-usb-ids", request.withoutUsbIds,
                    "Build without --usb: the instruments are then found only by naming their "
                    "ports (klvflash --port)");
    build->add_flag("--plain", request.plain, "Do not scramble the body");
    build->add_flag("--force", request.force, "Replace the -o file if it exists");

    std::string inspectPath;
    bool json = false;
    bool check = false;
    CLI::App* inspect = app.add_subcommand("inspect", "Show what a package holds");
    inspect->footer(kExitStatuses);
    inspect->add_flag("--json", json, "One JSON object instead of the summary");
    inspect->add_flag("--check", check,
                      "Exit 0 only for a valid, usable package that names a model, 2 otherwise "
                      "(for scripts)");
    inspect->add_option("file", inspectPath, "Package file")->required()->option_text("FILE");

    IntegrityCli integrity;
    // Must run before parse, because it adds options to build and inspect and registers the
    // extract, keygen and verify subcommands on app.
    AddIntegrityCommands(app, *build, *inspect, integrity);

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        // app.exit prints the help, the version or the parse error. Its 0 for help and version
        // becomes kExitOk, and anything else becomes kExitUsage.
        const int status = app.exit(e, out, err);
        return status == 0 ? kExitOk : kExitUsage;
    }
    // A status comes back only when extract, keygen or verify was the subcommand; otherwise build
    // or inspect runs below.
    if (const auto status = RunIntegrityCommand(integrity, out, err)) {
        return *status;
    }
    if (build->parsed()) {
        // An unset shell variable must not quietly mean "no second image".
        for (const CLI::Option* option : {image1, image2}) {
            // count() > 0 tells a given option from an absent one, so "--image2 ''" is refused
            // while leaving --image2 out is not.
            if (option->count() > 0 && option->as<std::string>().empty()) {
                return Refuse(err, "build",
                              option->get_name() + ": the file name is empty; name an image file",
                              kExitUsage);
            }
        }
        return Build(request, integrity, out, err);
    }
    // The positional file is required, but an empty argument still satisfies CLI11, so it is
    // refused here.
    if (inspectPath.empty()) {
        err << "klvpkg inspect: the file name is empty; name a package file\n";
        return kExitUsage;
    }
    return Inspect(inspectPath, json, check, integrity, out, err);
}
