/*
 * Builds each tool's "Exit status:" help paragraph from one table of rows, so that a status and
 * its meaning are written in one place. ExitStatusHelp walks the rows in table order and keeps
 * those of the given tool. It joins each row to the text with that row's own separator and puts
 * the termination text where the placeholder stands. The order of a tool's rows is therefore the
 * order of its sentences.
 */
#include "tools/core/exit_status.h"

#include <iterator>

namespace klv::tools {

namespace {

// One status as a tool's help names it. `before` joins it to the one before: the list
// reads as sentences, with klvflash's error codes and its station's statuses as groups.
struct ExitStatusRow {
    Tool tool;
    int status;
    const char* meaning;
    // The default "; " starts a new clause. Each tool's first row has "" because "Exit status: "
    // already leads, and ", " continues a list.
    const char* before = "; ";
};

// This placeholder in a meaning is replaced with the caller's termination text; with the default
// empty termination it is replaced by nothing.
constexpr const char* kTermination = "{termination}";

// The rows whose before is "; the error code on failure: " or ". With --station: " open a group,
// and the ", " rows after them read as its members. A number may appear twice for one tool with
// different meanings, as kExitOk, kExitNoInstrument and kExitCannotWrite do for klvflash.
const ExitStatusRow kRows[] = {
    {Tool::Klvflash, kExitOk, "completed (--info: the package serves this instrument)", ""},
    {Tool::Klvflash, kExitLink, "link", "; the error code on failure: "},
    {Tool::Klvflash, kExitVersionList, "version list", ", "},
    {Tool::Klvflash, kExitTransfer, "transfer or the port went away", ", "},
    {Tool::Klvflash, kExitModelNotServed, "model not served", ", "},
    {Tool::Klvflash, kExitVersionNotServed, "version not served", ", "},
    {Tool::Klvflash, kExitPortUnusable, "the port cannot be used", ", "},
    {Tool::Klvflash, kExitPackageUnusable, "the package is damaged or has no main image", ", "},
    {Tool::Klvflash, kExitNoPackage, "no package", ", "},
    {Tool::Klvflash, kExitUsage, "usage error (also: --port is no serial device)"},
    {Tool::Klvflash, kExitDeclined, "the update was declined"},
    {Tool::Klvflash, kExitUnreadable,
     "--package cannot be read (missing, not a regular file, over 256 MiB)"},
    {Tool::Klvflash, kExitNoInstrument, "no instrument could be opened within --wait"},
    {Tool::Klvflash, kExitCannotWrite,
     "the --export-package file or the local history cannot be written"},
    {Tool::Klvflash, kExitTryLater,
     "the line's database does not answer (db init, db push, history --db; the records wait)"},
    {Tool::Klvflash, kExitConfig,
     "the line's database refused (wrong password, no such database, its tables missing, of "
     "an older version (run db init) or made by a newer klvflash; also klvflash board)"},
    {Tool::Klvflash, kExitSigInt, "stopped by Ctrl-C"},
    {Tool::Klvflash, kExitSigTerm, "stopped by {termination}"},
    {Tool::Klvflash, kExitOk, "every instrument handled was updated", ". With --station: "},
    {Tool::Klvflash, kExitSomeFailed,
     "at least one failed (each one's code is in the summary and the log)", ", "},
    {Tool::Klvflash, kExitNoInstrument, "none was handled", ", "},
    {Tool::Klvflash, kExitCannotWrite,
     "--log cannot be written (at the start, or a record could not be stored; this outweighs "
     "the others)",
     ", "},

    {Tool::Klvpkg, kExitOk, "done (inspect --check: a valid, usable package)", ""},
    {Tool::Klvpkg, kExitCheckFailed,
     "inspect --check: the package is invalid, unusable, names no model or damaged (its "
     "digest does not match); verify: damaged, without a required digest, or not signed by a "
     "trusted key"},
    {Tool::Klvpkg, kExitUsage,
     "usage error (an unknown option, an empty or malformed value, an output that is one of "
     "the inputs, a value the package cannot carry)"},
    {Tool::Klvpkg, kExitUnreadable,
     "an input file cannot be read (missing, not a regular file, over 256 MiB)"},
    {Tool::Klvpkg, kExitCannotWrite, "the output cannot be written"},

    {Tool::Klvsim, kExitOk,
     "the host made no violation and a finished transfer matched the package", ""},
    {Tool::Klvsim, kExitHostFault,
     "a violation, or the images of a finished transfer differ from the package"},
    {Tool::Klvsim, kExitFaultNotReached, "no violation, but a fault asked for was never reached"},
    {Tool::Klvsim, kExitUsage, "usage error (also: --device is no terminal device)"},
    {Tool::Klvsim, kExitUnreadable, "--package cannot be read"},
    {Tool::Klvsim, kExitPortUnusable, "the line could not be set up"},
    {Tool::Klvsim, kExitPackageUnusable, "--package is damaged or has no image 1"},
};

}  // namespace

std::string ExitStatusHelp(Tool tool, const std::string& termination) {
    std::string text = "Exit status: ";
    for (const ExitStatusRow& row : kRows) {
        if (row.tool != tool) {
            continue;
        }
        std::string meaning = row.meaning;
        // Only the first occurrence is replaced; a meaning holding the placeholder twice would
        // keep the second.
        if (const size_t at = meaning.find(kTermination); at != std::string::npos) {
            meaning.replace(at, std::char_traits<char>::length(kTermination), termination);
        }
        // For klvpkg the text begins "Exit status: 0 done (inspect --check: a valid, usable
        // package); 2 inspect --check: ..." and ends with the period added below.
        text += row.before + std::to_string(row.status) + " " + meaning;
    }
    // A tool with no rows gives "Exit status: .".
    return text + ".";
}

}  // namespace klv::tools
