/*
 * Ends a run: End says the headline, any advice and detail, Refuse says one warning line, then
 * both pass to Report, which keeps status and message in the record, prints RunJson with --json,
 * and returns the status.
 */
#include "tools/klvflash/run_end.h"

#include "tools/core/console.h"

namespace klv::tools {

int RunEnd::End(const FlashOutcome& outcome, const std::string& detail) {
    text.Message(outcome.headline);
    if (!outcome.advice.empty()) {
        text.Message(outcome.advice);
    }
    if (!detail.empty()) {
        text.Message(detail);
    }
    return Report(outcome, detail);
}

int RunEnd::Refuse(int status, const std::string& error) {
    text.Warning("klvflash: " + error);
    // The error doubles as the headline, with no advice.
    return Report({status, error, ""});
}

int RunEnd::Report(const FlashOutcome& outcome, const std::string& detail) {
    record.result = outcome.exitStatus;
    record.message = OutcomeText(outcome, detail);
    if (json) {
        WriteText(out, RunJson(record));
    }
    return outcome.exitStatus;
}

}  // namespace klv::tools
