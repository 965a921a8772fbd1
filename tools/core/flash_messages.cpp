/*
 * Turns the end of a flash run into a FlashOutcome: an exit status, a headline and one sentence of
 * advice. Status and error codes go through ErrorHeadline and AdviceFor. Port open failures go
 * through TextOf, whose cause and remedy are joined one way for the final outcome and another for
 * the notice given while waiting. OutcomeOfSession chooses between the stop texts and the status
 * texts, and OutcomeText joins the pieces into one line. FoundLines and RejectionDetail set the
 * model and versions the instrument reported beside what the package serves, with the instrument's
 * texts escaped through Printable or Quoted.
 */
#include "tools/core/flash_messages.h"

#include <cstdio>

#include "package/fw_package.h"
#include "platform/hex_text.h"
#include "protocol/mt_update_protocol.h"
#include "tools/core/port_texts.h"
#include "tools/core/printable_text.h"

namespace klv::tools {

namespace {

// The two rejection codes get the dialog's words instead of a number. Any other code is printed
// with at least two digits, so 3 gives "ERROR! 03" and 80 gives "ERROR! 80"; 32 bytes hold the
// prefix and the widest int.
std::string ErrorHeadline(int32_t code) {
    if (code == ErrorModelRejected || code == ErrorVersionRejected) {
        return "UNABLE TO UPDATE";
    }
    char text[32];
    std::snprintf(text, sizeof text, "ERROR! %02d", static_cast<int>(code));
    return text;
}

// One sentence per known code; a code not listed here gets the general sentence of the default
// case.
std::string AdviceFor(int32_t code) {
    switch (code) {
        case ErrorLink:
            return "The instrument did not answer as expected on this port; check that it is "
                   "the instrument's port, unplug the cable, plug it in again and retry.";
        case ErrorVersionExchange:
            return "The instrument did not report its firmware versions; unplug the cable, "
                   "plug it in again and retry.";
        case ErrorTransfer:
            return "The firmware transfer was interrupted; keep the cable plugged in, "
                   "restart the instrument and run the update again.";
        case ErrorModelRejected:
            return "This firmware package is not made for this instrument model; use the "
                   "package for your model.";
        case ErrorVersionRejected:
            return "The instrument's present firmware cannot be updated with this package; "
                   "use the package meant for its version.";
        case ErrorNoTransport:
            return "The port could not be used; close any other program that uses it and "
                   "retry.";
        case ErrorPackageInvalid:
            return "The firmware package is damaged or has no main image; use an intact "
                   "package.";
        case ErrorNoPackage:
            return "No firmware package was loaded.";
        default:
            return "The update failed.";
    }
}

// Why a port did not open, and what the user can do about it.
struct OpenFailureText {
    std::string cause;
    std::string remedy;  // empty when there is nothing particular to do
};

// Other leaves the switch and reaches the final return, as does any value outside the named four.
// That text has an empty remedy, so callers add nothing after the cause. For example, Missing on
// "COM7" gives the cause "There is no port COM7" and a remedy that names the system's way of
// finding ports in parentheses.
OpenFailureText TextOf(OpenFailure why, const std::string& port) {
    switch (why) {
        case OpenFailure::Missing:
            return {"There is no port " + port, std::string("check the cable and the port name (") +
                                                    SystemPortTexts().findPorts + ")"};
        case OpenFailure::NoPermission:
            return {"You may not open " + port, SystemPortTexts().permissionFix};
        case OpenFailure::Busy:
            return {"The port " + port + " is in use by another program",
                    "close the program that holds it"};
        case OpenFailure::Other:
            break;
    }
    return {"The port " + port + " could not be opened as a serial port", ""};
}

}  // namespace

// StatusCompleted is the only success. Any other status with errorCode 0 is reported as
// ErrorNoTransport, so it still shows "ERROR! 80" and a nonzero exit.
FlashOutcome OutcomeOfStatus(int32_t status, int32_t errorCode) {
    if (status == StatusCompleted) {
        return {kExitOk, "Please disconnect the cable after the LED flashing ends.", ""};
    }
    // A failure without a code of its own should not look like success.
    const int32_t code = errorCode != 0 ? errorCode : ErrorNoTransport;
    // The exit status is the error code itself, so the shell sees the same number as the headline.
    return {static_cast<int>(code), ErrorHeadline(code), AdviceFor(code)};
}

// Cause and remedy are joined with "; ", and only a busy port gets " and retry" added. Busy on
// COM7 gives "The port COM7 is in use by another program; close the program that holds it and
// retry." Other gives just the cause and a full stop. The exit status and headline are always
// those of ErrorNoTransport.
FlashOutcome OutcomeOfOpenFailure(OpenFailure why, const std::string& port) {
    const OpenFailureText text = TextOf(why, port);
    std::string advice = text.cause;
    if (!text.remedy.empty()) {
        advice += "; " + text.remedy + (why == OpenFailure::Busy ? " and retry" : "");
    }
    advice += ".";
    return {static_cast<int>(ErrorNoTransport), ErrorHeadline(ErrorNoTransport), advice};
}

// This is the same diagnosis as OutcomeOfOpenFailure, but with no " and retry" for a busy port,
// since the text ends by saying that the wait goes on.
std::string NoticeOfOpenFailureWhileWaiting(OpenFailure why, const std::string& port) {
    const OpenFailureText text = TextOf(why, port);
    std::string notice = text.cause;
    if (!text.remedy.empty()) {
        notice += "; " + text.remedy;
    }
    return notice + ". Still waiting.";
}

// portSeen chooses between a port that was present but never opened, whose reason an earlier
// notice gave, and no port at all. Both end with kExitNoInstrument; seconds 30 gives " within 30
// s".
FlashOutcome OutcomeOfWaitExpired(int seconds, bool portSeen) {
    const std::string within = " within " + std::to_string(seconds) + " s";
    if (portSeen) {
        return {kExitNoInstrument, "The instrument's port could not be opened" + within + ".",
                "See the reason above, mend it and run klvflash again."};
    }
    return {kExitNoInstrument, "No instrument was found" + within + ".",
            "Plug the instrument in and check the cable; klvflash --list shows the ports "
            "present and which of them this package serves."};
}

// exitStatus is passed through unchanged; only the texts depend on duringTransfer.
FlashOutcome OutcomeOfStop(int exitStatus, bool duringTransfer) {
    if (duringTransfer) {
        return {exitStatus, "STOPPED DURING THE TRANSFER",
                "The instrument was left without the new firmware; keep it connected and run "
                "the update again."};
    }
    return {exitStatus, "Stopped before the update began.",
            "Nothing was installed; the instrument keeps its firmware."};
}

FlashOutcome OutcomeOfStopWhileWaiting(int exitStatus) {
    return {exitStatus, "Stopped while waiting for the instrument.",
            "No instrument was found, so nothing was sent to any; run klvflash again once it "
            "is plugged in."};
}

// The stop request is checked first, so a stopped session never reports its status or error code.
// TransferStarted then chooses which stop text is given.
FlashOutcome OutcomeOfSession(const UpdateSession& session, int stopStatus) {
    if (session.StoppedByRequest()) {
        return OutcomeOfStop(stopStatus, session.TransferStarted());
    }
    return OutcomeOfStatus(session.Status(), session.ErrorCode());
}

// Empty pieces are skipped, so no double spaces appear: headline "ERROR! 03" with advice "A" and
// no detail gives "ERROR! 03 A". A completed outcome with no detail gives its headline alone.
std::string OutcomeText(const FlashOutcome& outcome, const std::string& detail) {
    std::string text = outcome.headline;
    for (const std::string& more : {outcome.advice, detail}) {
        if (!more.empty()) {
            text += " " + more;
        }
    }
    return text;
}

// This uses the code of an interrupted transfer, so the headline and the exit status match those
// of ERROR! 03.
FlashOutcome OutcomeOfPortLost() {
    return {static_cast<int>(ErrorTransfer), ErrorHeadline(ErrorTransfer),
            "The instrument's port went away while the question was asked (the cable was "
            "pulled?); nothing was installed. Plug it in again and run the update again."};
}

namespace {

// The model id is shown as the uppercase hex of its bytes.
std::string ModelText(const ModelId& id) {
    return HexBytes(id.data(), id.size(), HexCase::Upper);
}

// Gives four uppercase hex digits, zero-padded, so 0x2A gives "002A"; five bytes hold them and the
// terminating null.
std::string Hex4(uint16_t value) {
    char text[5];
    std::snprintf(text, sizeof text, "%04X", value);
    return text;
}

// Gives "none" only when no entry was kept and none was dropped. Otherwise the kept entries are
// quoted and separated by spaces, and the dropped ones are counted: two kept and 3 not kept give
// "\"a\" \"b\" and 3 more".
std::string VersionList(const klv::tools::InstrumentFacts& facts) {
    if (facts.versions.empty() && facts.versionsNotKept == 0) {
        return "none";
    }
    std::string text;
    for (const std::string& entry : facts.versions) {
        if (!text.empty()) {
            text += ' ';
        }
        text += klv::tools::Quoted(entry);
    }
    if (facts.versionsNotKept > 0) {
        text += " and " + std::to_string(facts.versionsNotKept) + " more";
    }
    return text;
}

}  // namespace

std::vector<std::string> FoundLines(const std::string& port, const std::optional<UsbId>& usb,
                                    const std::string& serial,
                                    const klv::tools::InstrumentFacts& facts) {
    std::string portLine = "Port:     " + klv::tools::Printable(port);
    if (usb) {
        portLine += "  USB " + Hex4(usb->vendorId) + ":" + Hex4(usb->productId);
    }
    if (!serial.empty()) {
        portLine += "  serial " + klv::tools::Quoted(serial);
    }
    std::vector<std::string> lines = {portLine};
    if (facts.model) {
        lines.push_back("Model:    " + ModelText(*facts.model));
    }
    // The versions line appears when the list is complete or has entries, so a complete empty list
    // shows "none". A list that is incomplete and has no kept entries is left out.
    if (facts.versionListComplete || !facts.versions.empty()) {
        lines.push_back("Versions: " + VersionList(facts));
    }
    return lines;
}

std::string RejectionDetail(int32_t errorCode, const klv::tools::InstrumentFacts& facts,
                            const FWPackage& package) {
    if (errorCode == ErrorModelRejected) {
        std::string served;
        // Lists every model id the package serves, and "no model" when it serves none.
        for (const ModelId& id : package.modelIds) {
            if (!served.empty()) {
                served += ' ';
            }
            served += ModelText(id);
        }
        return "The instrument reported model " +
               (facts.model ? ModelText(*facts.model) : std::string("(none)")) +
               "; this package serves " + (served.empty() ? "no model" : "model " + served) + ".";
    }
    if (errorCode == ErrorVersionRejected) {
        std::string prefixes;
        for (const VersionPrefix& entry : package.versionPrefixes) {
            if (!prefixes.empty()) {
                prefixes += ' ';
            }
            // A prefix is taken as prefixLength bytes, not as a null-terminated string, and is
            // quoted so that its bytes are escaped.
            prefixes += klv::tools::Quoted(
                std::string_view(reinterpret_cast<const char*>(entry.prefix), entry.prefixLength));
        }
        return "The instrument reported versions " + VersionList(facts) +
               "; this package serves versions starting with " +
               (prefixes.empty() ? "(none)" : prefixes) + ".";
    }
    // Any other code gives an empty detail, so OutcomeText adds nothing.
    return "";
}

}  // namespace klv::tools
