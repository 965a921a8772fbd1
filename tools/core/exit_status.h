#pragma once
// The tools' exit statuses: one meaning per number across klvflash, klvpkg and klvsim.
// klvflash's failures of an update exit with the error code the window shows (1, 2, 3,
// 16, 17, 80, 96, 255); the numbers of the tools' own never collide with them. The help
// texts (and the manual pages made from them) are written from the table in
// exit_status.cpp, so that a status and its meaning are named in one place.

#include <string>

namespace klv::tools {

// The error codes of an update, as the window shows them.
inline constexpr int kExitLink = 1;
inline constexpr int kExitVersionList = 2;
inline constexpr int kExitTransfer = 3;
inline constexpr int kExitModelNotServed = 16;
inline constexpr int kExitVersionNotServed = 17;
inline constexpr int kExitPortUnusable = 80;     // the serial device cannot be used (as ERROR! 80)
inline constexpr int kExitPackageUnusable = 96;  // the package is damaged or has no main image
inline constexpr int kExitNoPackage = 255;

// The tools' own.
inline constexpr int kExitOk = 0;
inline constexpr int kExitSomeFailed = 1;   // klvflash --station: at least one instrument failed
inline constexpr int kExitHostFault = 1;    // klvsim: the host broke a rule, or the images differ
inline constexpr int kExitCheckFailed = 2;  // klvpkg inspect --check / verify: not as required
inline constexpr int kExitFaultNotReached = 4;  // klvsim: a fault asked for never struck
inline constexpr int kExitUsage = 64;           // an option or a value is wrong
inline constexpr int kExitDeclined = 65;        // the operator answered NO
inline constexpr int kExitUnreadable = 66;      // a file named on the command line cannot be read
inline constexpr int kExitNoInstrument = 69;    // no instrument could be opened (or handled)
inline constexpr int kExitCannotWrite = 73;     // an output file cannot be written
inline constexpr int kExitTryLater = 75;        // the line's database does not answer
inline constexpr int kExitConfig = 78;          // the line's database refused its settings
inline constexpr int kExitSigInt = 130;         // stopped by Ctrl-C (SIGINT)
inline constexpr int kExitSigTerm = 143;        // stopped by SIGTERM, or SIGHUP

enum class Tool { Klvflash, Klvpkg, Klvsim };

// The "Exit status: ..." paragraph of a tool's help. termination names what asks a
// program to end besides Ctrl-C on this system (klvflash's text names it).
std::string ExitStatusHelp(Tool tool, const std::string& termination = "");

}  // namespace klv::tools
