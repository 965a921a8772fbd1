#pragma once
// What klvflash tells the user at the end of a run, and its exit status: the dialog's
// words ("ERROR!" with the code, or "UNABLE TO UPDATE") and one plain sentence of
// what went wrong and what to do.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/core/exit_status.h"
#include "tools/core/update_session.h"
#include "transport/open_failure.h"

namespace klv::tools {

struct FlashOutcome {
    int exitStatus = 0;
    std::string headline;  // "ERROR! 03", "UNABLE TO UPDATE", or the final instruction
    std::string advice;    // one sentence; empty when completed
};

// The outcome of a sequence that ended in status with errorCode (StatusCompleted
// for success).
FlashOutcome OutcomeOfStatus(int32_t status, int32_t errorCode);
// The outcome when the named port could not be opened (reported as error code 80).
FlashOutcome OutcomeOfOpenFailure(OpenFailure why, const std::string& port);
// Said once while waiting, when a port of the instrument is present but does not open:
// the same diagnosis, and that the wait goes on.
std::string NoticeOfOpenFailureWhileWaiting(OpenFailure why, const std::string& port);
// The end of a wait that --wait cut short; portSeen tells whether a port of the
// instrument was present but never opened.
FlashOutcome OutcomeOfWaitExpired(int seconds, bool portSeen);

// The end of a run that an interrupt stopped (exitStatus 130 or 143): before the
// transfer nothing was written; during it the instrument was left without the new
// firmware.
FlashOutcome OutcomeOfStop(int exitStatus, bool duringTransfer);
// The end of a run that an interrupt stopped before any instrument was found.
FlashOutcome OutcomeOfStopWhileWaiting(int exitStatus);
// How a session ended: stopped by a request (stopStatus: 130 or 143), or its status.
FlashOutcome OutcomeOfSession(const UpdateSession& session, int stopStatus);
// The headline, the advice and detail (each when there is one) as one line.
std::string OutcomeText(const FlashOutcome& outcome, const std::string& detail = "");

// What an interrupt is told while an update runs.
inline constexpr const char* kWarnTransferInterrupt =
    "klvflash: the instrument is being written now. Stopped here, it is left without working "
    "firmware until the update is run again. Press Ctrl-C again within 3 s to stop anyway.";
inline constexpr const char* kWarnFinishingInterrupt =
    "klvflash: the instrument is storing the new firmware: keep it connected. This ends by "
    "itself in a few seconds.";
inline constexpr const char* kWarnStationFirstInterrupt =
    "klvflash: no new instruments are taken; the running updates finish. Ctrl-C again stops "
    "them after the packet in flight (an instrument stopped during its transfer is left "
    "without the new firmware).";
inline constexpr const char* kWarnStationStopping =
    "klvflash: stopping every update after the packet in flight; an instrument stopped during "
    "its transfer is left without the new firmware and must be updated again.";
inline constexpr const char* kWarnInterruptsNotWatched =
    "klvflash: interrupts cannot be watched; Ctrl-C will end the program at once";

// The end when the port went away while the question was asked (as ERROR! 03).
FlashOutcome OutcomeOfPortLost();

// What was found, one line each: the port (with the USB ids and the serial number when
// known), the model the instrument reported and its firmware versions. Texts from the
// instrument are escaped.
std::vector<std::string> FoundLines(const std::string& port, const std::optional<UsbId>& usb,
                                    const std::string& serial,
                                    const klv::tools::InstrumentFacts& facts);
// After UNABLE TO UPDATE: what was found and what the package serves. Empty for other codes.
std::string RejectionDetail(int32_t errorCode, const klv::tools::InstrumentFacts& facts,
                            const FWPackage& package);

}  // namespace klv::tools
