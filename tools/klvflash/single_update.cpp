/*
 * Runs one update: takes interrupts, opens the named port or waits for an instrument the package's
 * USB ids match, identifies it, asks before installing, transfers, and ends in finish, which
 * closes the port, fills the run's report and keeps the attempt record. The stage in
 * InterruptState moves to Transfer, then Finishing through StagedSink, then Over, and decides what
 * an interrupt does; stopSearch and the SessionRegistry are how a stop reaches the search or the
 * session. ConsoleSearch says the search's events as text.
 */
#include "tools/klvflash/single_update.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "discovery/device_change_watch.h"
#include "discovery/system_ports.h"
#include "discovery/utf_text.h"
#include "platform/sleep.h"
#include "protocol/mt_update_protocol.h"
#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/file_checks.h"
#include "tools/core/flash_messages.h"
#include "tools/core/install_question.h"
#include "tools/core/interrupt_source.h"
#include "tools/core/json_forms.h"
#include "tools/core/port_facts.h"
#include "tools/core/port_selection.h"
#include "tools/core/session_registry.h"
#include "tools/core/update_session.h"
#include "transport/mt_access_if_comm_port.h"

namespace klv::tools {

namespace {

using Clock = std::chrono::steady_clock;

class ConsoleSearch final : public SearchObserver {
  public:
    ConsoleSearch(TextSink& sink, std::string devRoot) : sink(sink), devRoot(std::move(devRoot)) {}
    void Waiting() override { sink.Message("WAITING..."); }
    void CannotOpen(const std::string& port, OpenFailure why) override {
        sink.Warning("klvflash: " + NoticeOfOpenFailureWhileWaiting(why, ShownText(port)));
    }
    void NotWatching() override {
        sink.Warning("klvflash: cannot watch " + DeviceWatchDescription(devRoot) +
                     "; looking every few seconds instead");
    }

  private:
    TextSink& sink;
    const std::string devRoot;
};

// The sink of the run: renders the session as text and moves the interrupt state on to
// the finish wait as soon as the session enters it.
class StagedSink final : public SessionSink {
  public:
    // The stage is set before the phase's text, so an interrupt during the finish wait already
    // counts as one while finishing.
    StagedSink(TextSink& text, InterruptState& state) : text(text), state(state) {}
    void PhaseStarted(SessionPhase phase) override {
        if (phase == SessionPhase::Finish) {
            state.SetStage(UpdateStage::Finishing);
        }
        text.PhaseStarted(phase);
    }
    void Progress(uint64_t sent, uint64_t total) override { text.Progress(sent, total); }
    void FinishWait(int msLeft, int msTotal) override { text.FinishWait(msLeft, msTotal); }

  private:
    TextSink& text;
    InterruptState& state;
};

}  // namespace

int RunSingleUpdate(const FlashOptions& options, FWPackage& package, PortEnumerator& ports,
                    TextSink& text, RunEnd& run, const ToolStreams& io, RecordKeeper* records,
                    const RecordStamp& stamp) {
    // Declared before interrupts, which captures them, so they are destroyed after it.
    InterruptState state;
    SessionRegistry sessions;
    std::atomic<bool> stopSearch{false};
    // Interrupts are taken from here on: no other thread runs yet.
    auto interrupts = InterruptSource::Start([&](InterruptKind kind) {
        // A stop reaches both a running search and every registered session; the other actions
        // only warn.
        switch (state.OnInterrupt(kind, InterruptState::Clock::now())) {
            case InterruptAction::Stop:
                stopSearch.store(true);
                sessions.StopAll();
                break;
            case InterruptAction::WarnTransfer:
                text.Warning(kWarnTransferInterrupt);
                break;
            case InterruptAction::WarnFinishing:
                text.Warning(kWarnFinishingInterrupt);
                break;
            case InterruptAction::None:
                break;
        }
    });
    // Without interrupt watching the run goes on, with a warning.
    if (!interrupts) {
        text.Warning(kWarnInterruptsNotWatched);
    }

    const Clock::time_point started = Clock::now();
    MTAccessIfCommPort port;
    // Tracing stays on only with --trace.
    if (!options.trace) {
        port.trace = nullptr;
    }
    std::unique_ptr<PortWatch> watch;
    std::string portName;
    // Only the first --port is used here.
    const std::string portOption = options.ports.empty() ? std::string() : options.ports.front();
    if (!portOption.empty()) {
        // A path that is not a terminal is refused as a usage error before anything is opened.
        const PortCheck check = CheckTerminalDevice("--port", portOption);
        if (check.result == PortCheck::Result::NotTerminal) {
            return run.Refuse(kExitUsage, ShownText(check.error) + "; nothing was written");
        }
        // Opened before the port takes it exclusively.
        watch = PortWatch::Open(portOption);
        if (const auto failure = OpenNamedPort(port, portOption)) {
            // The watch is dropped before the outcome of the failed open is reported.
            watch.reset();
            return run.End(OutcomeOfOpenFailure(*failure, ShownText(portOption)));
        }
        portName = portOption;
    } else {
        // Waiting for an instrument that this package could never update helps nobody:
        // say now what Connect would say once it is plugged in.
        if (!package.IsUsable()) {
            return run.End(OutcomeOfStatus(StatusPackageInvalid, ErrorPackageInvalid));
        }
        // The search matches instruments by these ids, so without them it cannot start.
        if (package.usbIds.empty()) {
            return run.Refuse(kExitUsage,
                              "the package lists no USB vendor and product ids, so its "
                              "instrument cannot be found; name its port with --port");
        }
        // Made before the first scan, so that a device that appears between that scan and
        // the wait is not missed.
        DeviceChangeWatch deviceWatch(options.devRoot);
        ConsoleSearch observer(text, options.devRoot);
        SearchSettings settings;
        // Zero or less waits without limit (-1); e.g. 30 seconds become 30000 ms.
        settings.limitMs = options.waitSeconds > 0 ? options.waitSeconds * 1000 : -1;
        settings.rescanMs = options.rescanMs;
        const SearchOutcome found =
            SearchForInstrument(port, package, ports, deviceWatch, settings, stopSearch, observer);
        switch (found.end) {
            case SearchEnd::Attached:
                break;
            case SearchEnd::Expired:
                return run.End(OutcomeOfWaitExpired(options.waitSeconds, found.portSeen));
            case SearchEnd::Stopped:
                return run.End(OutcomeOfStopWhileWaiting(state.StopExitStatus()));
        }
        // The name is taken from the port the search attached, converted from UTF-16.
        portName = Utf16ToUtf8(port.currentPortName);
        watch = PortWatch::Open(portName);
        text.Message("Instrument found on " + ShownText(portName));
    }
    // The attempt starts once the port is open.
    AttemptRecord record = StampedRecord(stamp);
    const PortFacts portFacts = FactsOfPort(ports, portName);
    run.record.port = portName;
    run.record.usb = portFacts.usb;
    run.record.serial = portFacts.serial;

    StagedSink staged(text, state);
    UpdateSession session(port, package, staged);
    // With a slice of zero or more, every sleep the session asks for lasts exactly that slice,
    // whatever length it asked.
    if (options.settleSliceMs >= 0) {
        const int slice = options.settleSliceMs;
        session.sleepMs = [slice](int) { SleepMs(slice); };
    }
    // Seconds since the run began, the wait for the instrument included.
    session.SetFoundTime(std::chrono::duration<double>(Clock::now() - started).count());
    // An interrupt that came while the port was being opened reaches the session here.
    const SessionRegistry::Entry registered(sessions, session);

    // The one way out once the port is open: the port closes and the stage turns Over before the
    // report, and the session's facts and timings are copied in first so the report includes them.
    // Without records, or with --info, no attempt is kept.
    const auto finish = [&](const FlashOutcome& outcome, const std::string& detail = "") {
        port.Close();
        state.SetStage(UpdateStage::Over);
        run.record.instrument = session.Facts();
        run.record.phases = session.Timings();
        const int status = run.End(outcome, detail);
        if (records == nullptr || options.info) {
            return status;
        }
        record.ended = UtcTimestamp();
        record.port = portName;
        if (portFacts.usb) {
            record.vendorId = portFacts.usb->vendorId;
            record.productId = portFacts.usb->productId;
        }
        record.serial = portFacts.serial;
        const InstrumentFacts facts = session.Facts();
        // The model as hex of all its bytes, empty when it was not read.
        record.model = facts.model ? IdHex(facts.model->data(), facts.model->size()) : "";
        record.versions = facts.versions;
        record.versionsNotKept = facts.versionsNotKept;
        record.resultCode = outcome.exitStatus;
        record.resultText = OutcomeText(outcome, detail);
        for (const PhaseTime& t : session.Timings()) {
            record.phaseSeconds.emplace_back(PhaseName(t.phase), t.seconds);
        }
        std::string error;
        if (!records->Keep(record, error)) {
            // Not lost: the record goes whole to stderr.
            WriteText(io.err, "klvflash: the record of this attempt could not be kept in " +
                                  records->HistoryDescription() + " (" + error +
                                  "); here it is:\n" + AttemptRecordJson(record) + "\n");
            // Failing to keep the record makes the exit kExitCannotWrite, even after a successful
            // update.
            return kExitCannotWrite;
        }
        return status;
    };
    const bool identified = session.Identify();
    // A stop during identification ends the run before the found lines are said.
    if (session.StoppedByRequest()) {
        return finish(OutcomeOfStop(state.StopExitStatus(), false));
    }
    for (const std::string& line :
         FoundLines(portName, portFacts.usb, portFacts.serial, session.Facts())) {
        text.Message(line);
    }
    // --info ends after a successful identification, with no question and no transfer.
    if (options.info && identified) {
        return finish({kExitOk, "This package serves this instrument.", ""});
    }
    if (!identified) {
        return finish(OutcomeOfStatus(session.Status(), session.ErrorCode()),
                      RejectionDetail(session.ErrorCode(), session.Facts(), package));
    }
    // The asking callback gets the interrupt state and the port watch, so the answer can also be
    // Stopped or PortLost.
    const Answer answer = AskProgramUpdate(
        text, package, "", options.yes, [&] { return AskYesNo(text, state, watch.get(), io.in); });
    switch (answer) {
        case Answer::Yes:
            break;
        case Answer::No:
            return finish({kExitDeclined, "Not installed; the instrument keeps its firmware.", ""});
        case Answer::Stopped:
            return finish(OutcomeOfStop(state.StopExitStatus(), false));
        case Answer::PortLost:
            return finish(OutcomeOfPortLost());
    }
    // A stop that came while the answer was given still keeps the transfer from starting.
    if (state.StopRequested()) {
        return finish(OutcomeOfStop(state.StopExitStatus(), false));
    }
    // From here InterruptState handles interrupts as during the transfer.
    state.SetStage(UpdateStage::Transfer);
    const Clock::time_point transferStart = Clock::now();
    session.Transfer();
    // The timing line goes to stderr only when the transfer actually began; 96 characters hold the
    // whole formatted line.
    if (options.timing && session.TransferStarted()) {
        const double seconds = std::chrono::duration<double>(Clock::now() - transferStart).count();
        char line[96];
        std::snprintf(line, sizeof line, "transfer %llu bytes in %.6f s\n",
                      static_cast<unsigned long long>(session.ImageBytesSent()), seconds);
        WriteText(io.err, line);
    }
    return finish(OutcomeOfSession(session, state.StopExitStatus()));
}

}  // namespace klv::tools
