/*
 * Runs the update station. Run opens the log, watches for interrupts and asks once for consent. It
 * then loops, scanning the source for candidates and starting one worker thread per instrument,
 * until nothing runs and a stop, the count or the idle wait ends it. Scan keys the candidates,
 * opens their ports and starts Work. Work runs an UpdateSession, stores its record through
 * KeepRecord and may mark the instrument for Confirm, a later worker that reads its versions back
 * after its restart. StationState holds the rows that all threads share; notesMutex guards the
 * notice sets and awaited, activityMutex guards the last activity time, and atomics carry the stop
 * flags.
 */
#include "tools/station/station_run.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "platform/hex_text.h"
#include "platform/sleep.h"
#include "protocol/mt_update_protocol.h"
#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/flash_messages.h"
#include "tools/core/interrupt_source.h"
#include "tools/core/printable_text.h"
#include "tools/core/session_registry.h"
#include "tools/core/update_session.h"
#include "tools/records/attempt_record.h"
#include "tools/station/station_log.h"
#include "tools/station/station_screen.h"
#include "tools/station/station_state.h"
#include "tools/station/station_table.h"

namespace klv::tools {

namespace {

using Clock = std::chrono::steady_clock;

// The watcher looks at the end conditions at least this often.
constexpr int kLoopMs = 200;
// The live table is redrawn at most this often.
constexpr std::chrono::milliseconds kTableInterval{250};

// How long the station's end waits for the line's database to take the last records.
constexpr int kSendAtEndMs = 5000;

// What a port that holds an instrument the station does not take again shows.
constexpr const char* kNotServedPhase = "not served";
constexpr const char* kNotServedNote = "served once already; see --again";

// Version listing counts as identified and the result phase as finishing; a value outside the
// cases falls back to Found.
StationPhase PhaseOf(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::Found:
            return StationPhase::Found;
        case SessionPhase::Connected:
            return StationPhase::Connecting;
        case SessionPhase::Identified:
        case SessionPhase::Versions:
            return StationPhase::Identified;
        case SessionPhase::Transfer:
            return StationPhase::Transfer;
        case SessionPhase::Finish:
        case SessionPhase::Result:
            return StationPhase::Finishing;
    }
    return StationPhase::Found;
}

// Empty while the instrument's model is not known.
std::string ModelHex(const std::optional<ModelId>& model) {
    return model ? HexBytes(model->data(), model->size(), HexCase::Upper) : std::string();
}

class Station {
  public:
    Station(const StationSettings& settings, FWPackage& package, TextSink& text,
            std::FILE* tableStream, InstrumentSource& source)
        : settings(settings),
          package(package),
          text(text),
          source(source),
          state(settings.again),
          table(IsTerminal(tableStream) && EnableTerminalSequences(tableStream)),
          screen(text, tableStream, table) {}

    int Run(const StationQuestion& ask);

  private:
    class RowSink;

    void OnInterrupt(InterruptKind kind);
    void StopAll();
    void Scan();
    void NoteNotServed(const std::vector<Candidate>& present);
    std::vector<Candidate> Keyed(std::vector<Candidate> present);
    void Start(const Candidate& c, std::unique_ptr<OpenPort> port);
    void Work(int row, Candidate c, std::unique_ptr<OpenPort> port, Clock::time_point found,
              AttemptRecord record);
    void FillRecord(AttemptRecord& record, const Candidate& c, const UpdateSession& session,
                    const FlashOutcome& outcome) const;
    void KeepRecord(const std::string& name, const AttemptRecord& record);
    bool MayConfirm(const Candidate& c);
    void Confirm(Candidate c, std::unique_ptr<OpenPort> port);
    std::vector<std::string> Footer() const;
    void Say(const std::string& line);
    std::string Shown(const std::string& port) const;
    std::vector<StationRow> ShownRows() const;
    std::vector<PortNote> Notes(const std::vector<StationRow>& rows);
    void DrawTable(bool final);
    int Summary();

    const StationSettings& settings;
    FWPackage& package;
    TextSink& text;
    InstrumentSource& source;
    StationState state;
    StationLog log;
    const bool table;  // a live table on the terminal; plain lines otherwise
    StationScreen screen;

    InterruptState question;  // the interrupt rules while the question is asked
    // Interrupts since the question was answered; the second one stops every running session.
    std::atomic<int> interrupts{0};
    // Set to take no new instrument; updates already running go on.
    std::atomic<bool> stopTaking{false};
    // Exit status of the first interrupt, 0 while there was none.
    std::atomic<int> stopStatus{0};
    // Ends the drawer thread, and is the stop flag handed to WaitForChange.
    std::atomic<bool> stopWatch{false};
    std::atomic<int> recordsLost{0};  // records the log or the history could not store
    // Set by the first lost record, so the long notice is given once.
    std::atomic<bool> logFailed{false};
    std::string lostWhere;  // where they could not be stored (under notesMutex)

    // Instruments updated in this run that --confirm reads again when they come back.
    struct AwaitedReturn {
        int row = -1;
        std::string attemptId;
        std::vector<std::string> versionsBefore;
        // True while a confirmation is being opened or run, so a later scan starts no second one.
        bool reading = false;
    };
    std::map<std::string, AwaitedReturn> awaited;  // by key; under notesMutex
    // Confirmations running; Run counts them as running work.
    std::atomic<int> confirming{0};

    SessionRegistry sessions;
    std::vector<std::thread> workers;

    std::mutex activityMutex;
    // Moved by each start, end and confirmation; waitSeconds is measured from it.
    Clock::time_point lastActivity = Clock::now();

    // What the table's notes and the once-only notices know; the drawing thread reads it.
    std::mutex notesMutex;
    std::set<std::string> noticed;      // ports said to be unusable, said once each
    std::set<std::string> notServed;    // ports whose instrument is not taken again
    std::set<std::string> sharedKeys;   // serial numbers seen on two ports at once
    std::set<std::string> aliasesSaid;  // ports said to name a device served already
};

// Renders one attempt into its row of the table (and, without a terminal, one plain
// line per phase).
class Station::RowSink final : public SessionSink {
  public:
    RowSink(Station& station, int row, std::string name)
        : station(station), row(row), name(std::move(name)) {}
    void PhaseStarted(SessionPhase phase) override {
        if (phase == SessionPhase::Transfer) {
            // The rate counts from the start of the transfer, not from when the sink was made.
            transferStart = Clock::now();
        }
        station.state.SetPhase(row, PhaseOf(phase));
        station.Say(name + ": " + PhaseName(phase));
    }
    void Progress(uint64_t sent, uint64_t total) override {
        const double seconds = std::chrono::duration<double>(Clock::now() - transferStart).count();
        // There is no rate while no time has passed, which also avoids a division by zero.
        station.state.SetProgress(row, sent, total, seconds > 0 ? sent / seconds : 0);
        if (!station.table && total > 0) {
            // Without a terminal, a line every 10 %.
            const int tenth = static_cast<int>(sent * 10 / total);
            if (tenth > lastTenth) {
                lastTenth = tenth;
                station.Say(name + ": " + std::to_string(tenth * 10) + " %");
            }
        }
    }

  private:
    Station& station;
    const int row;
    const std::string name;
    Clock::time_point transferStart = Clock::now();
    int lastTenth = 0;
};

void Station::Say(const std::string& line) {
    if (table) {
        return;  // the table shows it
    }
    text.Message(line);
}

// A port as the operator knows it: the slot's name first when it was given one.
std::string Station::Shown(const std::string& port) const {
    // With slot "A" for /dev/ttyUSB0 this gives "A /dev/ttyUSB0".
    const auto found = settings.slotNames.find(port);
    return found == settings.slotNames.end() ? port : found->second + " " + port;
}

std::vector<StationRow> Station::ShownRows() const {
    std::vector<StationRow> rows = state.Rows();
    for (StationRow& r : rows) {
        r.port = Shown(r.port);
    }
    return rows;
}

void Station::StopAll() {
    // New instruments are refused before the sessions are stopped, so no scan starts one
    // meanwhile.
    stopTaking.store(true);
    sessions.StopAll();
}

void Station::OnInterrupt(InterruptKind kind) {
    question.OnInterrupt(kind, InterruptState::Clock::now());
    // A terminate maps to its own exit status; any other interrupt counts as Ctrl-C.
    const int status = kind == InterruptKind::Terminate ? kExitSigTerm : kExitSigInt;
    // Only the first interrupt sets the status, so Ctrl-C followed by a terminate still ends with
    // the Ctrl-C status.
    if (stopStatus.load() == 0) {
        stopStatus.store(status);
    }
    // fetch_add returns the earlier count, so the second Ctrl-C stops the sessions and the first
    // only stops taking new ones; a terminate is not counted.
    if (kind == InterruptKind::Terminate || interrupts.fetch_add(1) >= 1) {
        screen.Notice(kWarnStationStopping);
        StopAll();
        return;
    }
    stopTaking.store(true);
    screen.Notice(kWarnStationFirstInterrupt);
}

// Two ports present at once with the same serial number hold two instruments: both are
// served, from then on told apart by port and serial number, and the operator hears that the
// serial number is not unique. Two names of one device (any other key) are served once.
std::vector<Candidate> Station::Keyed(std::vector<Candidate> present) {
    std::map<std::string, std::vector<std::string>> portsOfKey;
    for (const Candidate& c : present) {
        // Counts the ports per key across this scan, to find keys present on more than one port.
        portsOfKey[c.key].push_back(c.port);
    }
    std::vector<Candidate> keyed;
    std::set<std::string> taken;
    for (Candidate& c : present) {
        const std::vector<std::string>& ports = portsOfKey[c.key];
        // A non-serial key on several ports is one device under several names: the first candidate
        // is kept, and each later port is noticed once.
        if (ports.size() > 1 && !c.keyIsSerial) {
            if (taken.insert(c.key).second) {
                keyed.push_back(std::move(c));
            } else if (aliasesSaid.insert(c.port).second) {
                screen.Notice("klvflash: " + ShownText(c.port) + " is the same device as " +
                              ShownText(ports.front()) + "; it is updated once.");
            }
            continue;
        }
        // Each shared serial number is announced once, on the first scan that sees it on two
        // ports.
        if (ports.size() > 1 && sharedKeys.insert(c.key).second) {
            std::string named;
            for (const std::string& port : ports) {
                named += (named.empty() ? "" : ", ") + ShownText(port);
            }
            screen.Notice("klvflash: the instruments on " + named + " report the same serial " +
                          "number " + Quoted(c.serial) +
                          "; each is updated, told apart by its port. Give every instrument a "
                          "serial number of its own.");
        }
        // Once shared, a key stays split by port on later scans too: "serial:X" on /dev/ttyUSB0
        // becomes "serial:X@/dev/ttyUSB0", and state is told through Rekey.
        if (sharedKeys.count(c.key) > 0) {
            const std::string byPort = c.key + "@" + c.port;
            state.Rekey(c.key, c.port, byPort);
            c.key = byPort;
        }
        keyed.push_back(std::move(c));
    }
    return keyed;
}

void Station::Scan() {
    // Keyed settles the keys first, so state sees the same keys that Claim and MayStart get below.
    const std::vector<Candidate> present = Keyed(source.Present());
    std::vector<std::string> keys;
    for (const Candidate& c : present) {
        keys.push_back(c.key);
    }
    state.SeenPresent(keys);
    NoteNotServed(present);
    for (const Candidate& c : present) {
        if (stopTaking.load()) {
            return;
        }
        // The count limits the rows started, so running updates count toward it too.
        if (settings.count > 0 && state.Rows().size() >= static_cast<size_t>(settings.count)) {
            return;
        }
        // A key that may not start again is only read back, and only when a confirmation is due.
        if (!state.MayStart(c.key)) {
            if (MayConfirm(c)) {
                OpenFailure why = OpenFailure::Other;
                if (std::unique_ptr<OpenPort> port = source.Open(c, why)) {
                    confirming.fetch_add(1);
                    workers.emplace_back(&Station::Confirm, this, c, std::move(port));
                } else {
                    const std::lock_guard<std::mutex> hold(notesMutex);
                    // Clearing the mark lets MayConfirm pass it again.
                    awaited[c.key].reading = false;  // tried again at the next scan
                }
            }
            continue;
        }
        OpenFailure why = OpenFailure::Other;
        std::unique_ptr<OpenPort> port = source.Open(c, why);
        if (!port) {
            // Tried again at the next scan; said once.
            const std::string notice = NoticeOfOpenFailureWhileWaiting(why, ShownText(c.port));
            bool first = false;
            {
                const std::lock_guard<std::mutex> hold(notesMutex);
                // Only the first failure on a port is said; the mark stays until the port opens.
                first = noticed.insert(c.port).second;
            }
            if (first) {
                screen.Notice("klvflash: " + notice);
            }
            continue;
        }
        {
            const std::lock_guard<std::mutex> hold(notesMutex);
            // Clearing the mark means a later failure on this port is said again.
            noticed.erase(c.port);
        }
        Start(c, std::move(port));
    }
}

// A port that was served in this run and holds an instrument again that the station may
// not take (without --again) says so. The same instrument back after its restart (the
// same serial number) is expected and not said; one the station cannot tell from a new
// one (no serial number) or another one on a named port is.
void Station::NoteNotServed(const std::vector<Candidate>& present) {
    const std::vector<StationRow> rows = state.Rows();
    std::set<std::string> now;
    for (const Candidate& c : present) {
        // Only instruments that may not start and have returned are looked at. One with a serial
        // number that matches the port's last row, or with no row on this port, is expected and
        // skipped.
        if (state.MayStart(c.key) || !state.Returned(c.key)) {
            continue;
        }
        const auto last = std::find_if(rows.rbegin(), rows.rend(),
                                       [&](const StationRow& r) { return r.port == c.port; });
        if (!c.serial.empty() && (last == rows.rend() || last->serial == c.serial)) {
            continue;
        }
        now.insert(c.port);
    }
    const std::lock_guard<std::mutex> hold(notesMutex);
    for (const std::string& port : now) {
        // Without a table, each port is said once while it stays not served. The set is replaced
        // on each scan, so a port that leaves and comes back is said again.
        if (!table && notServed.count(port) == 0) {
            text.Message(ShownText(Shown(port)) +
                         ": not served: this port was served once in this run and is not "
                         "served again; with --again an instrument plugged in anew is served");
        }
    }
    notServed = std::move(now);
}

void Station::Start(const Candidate& c, std::unique_ptr<OpenPort> port) {
    int row = -1;
    // Claim can refuse the key; the opened port then goes out of scope unused.
    if (!state.Claim(c.key, c.port, c.serial, row)) {
        return;
    }
    {
        const std::lock_guard<std::mutex> hold(activityMutex);
        lastActivity = Clock::now();
    }
    Say(Printable(Shown(c.port)) +
        (c.serial.empty() ? "" : " (serial " + Printable(c.serial) + ")") + ": found");
    // The worker gets its own copy of the candidate, the time it was found and a fresh stamped
    // record; it is joined at the end of Run.
    workers.emplace_back(&Station::Work, this, row, c, std::move(port), Clock::now(),
                         StampedRecord(settings.stamp));
}

void Station::FillRecord(AttemptRecord& record, const Candidate& c, const UpdateSession& session,
                         const FlashOutcome& outcome) const {
    const InstrumentFacts facts = session.Facts();
    // Stamped now, after the session and the port are done.
    record.ended = UtcTimestamp();
    record.port = c.port;
    if (c.usb) {
        record.vendorId = c.usb->vendorId;
        record.productId = c.usb->productId;
    }
    record.serial = c.serial;
    record.model = ModelHex(facts.model);
    record.versions = facts.versions;
    record.versionsNotKept = facts.versionsNotKept;
    // The package fields are filled only when the record does not carry them already.
    if (record.packageName.empty()) {
        record.packageName = settings.packageName;
        record.packageSha256 = settings.packageSha256;
    }
    record.resultCode = outcome.exitStatus;
    record.resultText = OutcomeText(outcome);
    for (const PhaseTime& t : session.Timings()) {
        record.phaseSeconds.emplace_back(PhaseName(t.phase), t.seconds);
    }
}

// A record the log or the history does not take is not lost: it goes whole to stderr, and
// the station takes no further instrument, since it could not keep their records either.
void Station::KeepRecord(const std::string& name, const AttemptRecord& record) {
    const std::string line = AttemptRecordJson(record);
    std::string error;
    std::string where;
    // The log is tried only when it is open, and the history only when it is set; where collects
    // each store that failed.
    if (log.IsOpen() && !log.AppendLine(line, error)) {
        where = ShownText(settings.logPath);
    }
    std::string historyError;
    if (settings.records != nullptr && !settings.records->Keep(record, historyError)) {
        where += (where.empty() ? "" : " and ") + settings.records->HistoryDescription();
        error += (error.empty() ? "" : "; ") + historyError;
    }
    if (where.empty()) {
        return;
    }
    recordsLost.fetch_add(1);
    {
        const std::lock_guard<std::mutex> hold(notesMutex);
        lostWhere = where;
    }
    // exchange returns the earlier value, so only the first lost record adds the closing notice.
    const bool first = !logFailed.exchange(true);
    stopTaking.store(true);
    std::vector<std::string> notices{"klvflash: the record of " + name +
                                         " could not be written to " + where + " (" + error +
                                         "); here it is:",
                                     line};
    if (first) {
        notices.emplace_back(
            "klvflash: the station takes no further instrument while its records cannot be "
            "written; it ends when the updates running now are done. Make room for them (or "
            "name other files with --log or --history) and start the station again.");
    }
    screen.Notice(notices);
}

void Station::Work(int row, Candidate c, std::unique_ptr<OpenPort> port, Clock::time_point found,
                   AttemptRecord record) {
    const std::string name = ShownText(Shown(c.port));
    RowSink sink(*this, row, name);
    UpdateSession session(port->Port(), package, sink);
    // With a slice set, every sleep the session asks for takes that slice instead, whatever its
    // length.
    if (settings.settleSliceMs >= 0) {
        const int slice = settings.settleSliceMs;
        session.sleepMs = [slice](int) { SleepMs(slice); };
    }
    session.SetFoundTime(std::chrono::duration<double>(Clock::now() - found).count());
    {
        // The session is registered only while it talks, so StopAll can reach it, and it leaves
        // the registry before the port is closed.
        const SessionRegistry::Entry registered(sessions, session);
        // Transfer follows only a successful identify that no stop request cut short.
        if (session.Identify() && !session.StoppedByRequest()) {
            state.SetModel(row, ModelHex(session.Facts().model));
            session.Transfer();
        }
    }
    port->Port().Close();

    // Set on every path, including those where the call above was skipped.
    state.SetModel(row, ModelHex(session.Facts().model));
    const FlashOutcome outcome =
        OutcomeOfSession(session, stopStatus.load() != 0 ? stopStatus.load() : kExitSigInt);
    const std::string detail = OutcomeText(outcome);
    if (log.IsOpen() || settings.records != nullptr) {
        FillRecord(record, c, session, outcome);
        KeepRecord(name, record);
    }
    // Only a serial-keyed instrument can be told apart from a new one when it comes back, so only
    // a successful update keyed by serial number is awaited.
    if (settings.confirm && outcome.exitStatus == 0 && c.keyIsSerial) {
        const std::lock_guard<std::mutex> hold(notesMutex);
        awaited[c.key] = AwaitedReturn{row, record.id, session.Facts().versions, false};
    }
    state.End(row, outcome.exitStatus, outcome.exitStatus == 0 ? std::string("updated") : detail);
    {
        const std::lock_guard<std::mutex> hold(activityMutex);
        lastActivity = Clock::now();
    }
    Say(name + ": " + (outcome.exitStatus == 0 ? "updated" : "failed") + ", " + detail);
}

// An instrument updated in this run, back after its restart and not read since.
bool Station::MayConfirm(const Candidate& c) {
    if (!settings.confirm || !state.Returned(c.key)) {
        return false;
    }
    const std::lock_guard<std::mutex> hold(notesMutex);
    const auto found = awaited.find(c.key);
    if (found == awaited.end() || found->second.reading) {
        return false;
    }
    // Marked under the lock before its port is opened; Scan clears the mark when the port does not
    // open.
    found->second.reading = true;
    return true;
}

// Reads the model and the version list of an instrument back after its restart (the link
// and the version exchange only: it is never sent an image) and records what it reported.
void Station::Confirm(Candidate c, std::unique_ptr<OpenPort> port) {
    AwaitedReturn awaitedReturn;
    {
        const std::lock_guard<std::mutex> hold(notesMutex);
        // Copied under the lock, since Work and Scan change the map.
        awaitedReturn = awaited[c.key];
    }
    const std::string name = ShownText(Shown(c.port));
    SessionSink quiet;
    UpdateSession session(port->Port(), package, quiet);
    {
        const SessionRegistry::Entry registered(sessions, session);
        session.Identify();
    }
    port->Port().Close();
    const InstrumentFacts facts = session.Facts();
    // Without a model and a whole version list nothing is recorded, and the mark is cleared for
    // the next return.
    if (!facts.model || !facts.versionListComplete) {
        {
            const std::lock_guard<std::mutex> hold(notesMutex);
            awaited[c.key].reading = false;  // read again when it comes back once more
        }
        screen.Notice("klvflash: " + name +
                      ": back after its restart, but its versions could not be read (" +
                      OutcomeText(OutcomeOfSession(session, kExitSigInt)) +
                      "); it is read again when it comes back");
        // Decremented on both exits of this worker, so Run's running count can reach zero.
        confirming.fetch_sub(1);
        return;
    }
    Confirmation confirmation;
    confirmation.id = NewUuid();
    confirmation.attemptId = awaitedReturn.attemptId;
    confirmation.station = settings.stamp.station;
    confirmation.at = UtcTimestamp();
    confirmation.serial = c.serial;
    confirmation.model = ModelHex(facts.model);
    confirmation.versions = facts.versions;
    confirmation.versionsNotKept = facts.versionsNotKept;
    // Compares the whole lists: the same entries in the same order count as unchanged.
    confirmation.changed = facts.versions != awaitedReturn.versionsBefore;
    {
        const std::lock_guard<std::mutex> hold(notesMutex);
        // Removed before the write, so a failed write still ends the wait; the confirmation is
        // then printed instead.
        awaited.erase(c.key);
    }
    std::string error;
    if (settings.records != nullptr && !settings.records->KeepConfirmation(confirmation, error)) {
        screen.Notice({"klvflash: the confirmation of " + name + " could not be written to " +
                           settings.records->HistoryDescription() + " (" + error + "); here it is:",
                       ConfirmationJson(confirmation)});
    }
    const std::string text = confirmation.changed
                                 ? "updated; back after its restart with new versions"
                                 : "updated; back after its restart with the SAME versions";
    state.SetResultText(awaitedReturn.row, text);
    Say(name + ": " + text);
    {
        const std::lock_guard<std::mutex> hold(activityMutex);
        lastActivity = Clock::now();
    }
    confirming.fetch_sub(1);
}

// The lines below the table: what waits for the line's database.
std::vector<std::string> Station::Footer() const {
    if (settings.records == nullptr || !settings.records->HasDatabase()) {
        return {};
    }
    // The count comes from the records; one waiting reads "1 record waits".
    const int64_t waiting = settings.records->Waiting();
    return {waiting == 0 ? std::string("line database: every record sent")
                         : "line database: " + std::to_string(waiting) +
                               (waiting == 1 ? " record waits" : " records wait")};
}

std::vector<PortNote> Station::Notes(const std::vector<StationRow>& rows) {
    const std::lock_guard<std::mutex> hold(notesMutex);
    std::vector<PortNote> notes;
    // Each named port without a row yet gets a waiting note, saying whether it failed to open.
    for (const std::string& port : settings.ports) {
        const bool attempted = std::any_of(rows.begin(), rows.end(),
                                           [&](const StationRow& r) { return r.port == port; });
        if (!attempted) {
            notes.push_back(
                {Shown(port), "waiting",
                 noticed.count(port) > 0 ? "does not open; see above" : "not there yet"});
        }
    }
    for (const std::string& port : notServed) {
        notes.push_back({Shown(port), kNotServedPhase, kNotServedNote});
    }
    return notes;
}

void Station::DrawTable(bool final) {
    // Notes compares against the raw port names in settings.ports, so it gets unshown rows while
    // the table draws shown ones.
    const std::vector<StationRow> rows = state.Rows();
    screen.Draw(ShownRows(), Notes(rows), Footer(), final);
}

int Station::Summary() {
    const StationSummary summary = state.Summary();
    for (const std::string& line : SummaryLines(summary, ShownRows())) {
        text.Message(line);
    }
    if (!table) {
        for (const std::string& line : Footer()) {
            text.Message(line);
        }
    }
    if (const int lost = recordsLost.load(); lost > 0) {
        // The traceability record is incomplete: that outweighs every other outcome.
        std::string where;
        {
            const std::lock_guard<std::mutex> hold(notesMutex);
            where = lostWhere;
        }
        text.Message(std::to_string(lost) + (lost == 1 ? " record" : " records") +
                     " could not be written to " + where + "; each was printed on stderr.");
        return kExitCannotWrite;
    }
    // The order is lost records, then any failure, then any update.
    if (summary.failed > 0) {
        return kExitSomeFailed;
    }
    if (summary.updated > 0) {
        return kExitOk;
    }
    text.Message("No instrument was updated.");
    // When nothing was updated, an interrupt's status wins over the no-instrument status.
    return stopStatus.load() != 0 ? stopStatus.load() : kExitNoInstrument;
}

int Station::Run(const StationQuestion& ask) {
    // The log is opened before the question, so a log that cannot be written ends the run before
    // anything is sent.
    if (!settings.logPath.empty()) {
        std::string error;
        if (!log.Open(settings.logPath, error)) {
            text.Warning("klvflash: --log " + ShownText(settings.logPath) + ": " + error +
                         "; nothing was updated");
            return kExitCannotWrite;
        }
    }
    // Interrupts are taken before any other thread starts.
    auto interruptSource =
        InterruptSource::Start([this](InterruptKind kind) { OnInterrupt(kind); });
    // Without an interrupt source the station still runs; the operator is only warned.
    if (!interruptSource) {
        text.Warning(kWarnInterruptsNotWatched);
    }

    const std::string scope = "This package goes into every instrument this station sees" +
                              std::string(settings.ports.empty() ? "." : " on the ports named.");
    const Answer answer =
        AskProgramUpdate(text, package, scope, settings.yes, [&] { return ask(question); });
    if (answer != Answer::Yes) {
        if (question.StopRequested()) {
            return question.StopExitStatus();
        }
        text.Message("Not installed; nothing was sent to any instrument.");
        return kExitDeclined;
    }
    if (question.StopRequested()) {
        return question.StopExitStatus();
    }
    // Interrupts during the question do not count toward stopping the station.
    interrupts.store(0);
    stopStatus.store(0);
    if (settings.records != nullptr) {
        // While the table draws, the records' notices go through the screen; after the loop they
        // go straight to the warning text.
        settings.records->SetNotice([this](const std::string& line) { screen.Notice(line); });
    }
    text.Message(settings.ports.empty() ? "Waiting for instruments (Ctrl-C ends the station)."
                                        : "Serving the ports named (Ctrl-C ends the station).");

    std::thread drawer;
    if (table) {
        drawer = std::thread([this] {
            // Redraws until stopWatch is set, which happens after the loop and the records'
            // finish.
            while (!stopWatch.load()) {
                DrawTable(false);
                std::this_thread::sleep_for(kTableInterval);
            }
        });
    }
    // changed starts true, so the first pass scans at once.
    Clock::time_point lastScan{};
    bool changed = true;
    for (;;) {
        // Confirmations count as running, so the station waits for them too.
        const int running = state.Running() + confirming.load();
        const int handled = state.Ended();
        // The end conditions are checked only when nothing runs, so every running update finishes
        // first.
        if (running == 0) {
            if (stopTaking.load()) {
                break;
            }
            if (settings.count > 0 && handled >= settings.count) {
                break;
            }
            if (settings.waitSeconds > 0) {
                const std::lock_guard<std::mutex> hold(activityMutex);
                // With waitSeconds 60, the station ends once 60 s pass with nothing running since
                // the last start, end or confirmation.
                if (Clock::now() - lastActivity >= std::chrono::seconds(settings.waitSeconds)) {
                    break;
                }
            }
        }
        const auto now = Clock::now();
        // Scans on a device change or after rescanMs, and never once taking has stopped.
        if (!stopTaking.load() &&
            (changed || now - lastScan >= std::chrono::milliseconds(settings.rescanMs))) {
            Scan();
            lastScan = now;
        }
        // This call is also the loop's pause: it waits up to kLoopMs for a change.
        changed = source.WaitForChange(kLoopMs, stopWatch);
    }
    // Every update and confirmation thread is joined before the records are finished.
    for (std::thread& worker : workers) {
        worker.join();
    }
    if (settings.records != nullptr) {
        // What the line's database has not taken yet gets a few seconds more, so that the
        // summary says what still waits.
        settings.records->Finish(kSendAtEndMs);
        settings.records->SetNotice([this](const std::string& line) { text.Warning(line); });
    }
    // Set only after the records' last send, so the table keeps showing what still waits
    // meanwhile.
    stopWatch.store(true);
    if (drawer.joinable()) {
        drawer.join();
        // One last drawing once the drawer has stopped.
        DrawTable(true);
    }
    return Summary();
}

}  // namespace

int RunStationWith(const StationSettings& settings, FWPackage& package, TextSink& text,
                   std::FILE* tableStream, InstrumentSource& source, const StationQuestion& ask) {
    Station station(settings, package, text, tableStream, source);
    return station.Run(ask);
}

int RunStation(const StationSettings& settings, FWPackage& package, TextSink& text,
               std::FILE* tableStream, const StationQuestion& ask) {
    // The source lives until the station's run returns.
    const std::unique_ptr<InstrumentSource> source =
        SystemInstrumentSource(package, settings.ports, settings.sysRoot, settings.devRoot);
    return RunStationWith(settings, package, text, tableStream, *source, ask);
}

}  // namespace klv::tools
