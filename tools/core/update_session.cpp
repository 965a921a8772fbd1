/*
 * Runs one instrument update between the protocol object and the port. The protocol's transport is
 * Watch, which forwards each call, refuses sends after a stop, and rebuilds each reply from its
 * header and payload reads. OnPacketReceived turns complete replies into facts and phase changes,
 * and acknowledged image chunks feed the progress. Notifier begins the Finish phase when the
 * protocol reports finishing. During Transfer, a thread-local pointer routes the protocol's sleeps
 * to SettleSlice, which reports the finish wait left. factsMutex guards the facts, the timings and
 * the open phase; the stop and phase flags are atomics shared with RequestStop's thread.
 */
#include "tools/core/update_session.h"

#include <algorithm>
#include <array>
#include <limits>

#include "platform/sleep.h"
#include "protocol/protocol_constants.h"

namespace klv::tools {

namespace {

// Packet kinds the session watches for (command, subCommand).
using klv::protocol::kAck;
using klv::protocol::kGroupAck;
using klv::protocol::kGroupData;
using klv::protocol::kGroupLink;
// Sub-command values compared with a header's second byte: the size and identify replies arrive in
// kGroupLink, the version entries and list end in kGroupData, and kImageStart and kImageData are
// matched on packets the session sends.
constexpr uint8_t kSizeReply = 0x21;
constexpr uint8_t kIdentifyReply = 0x11;
constexpr uint8_t kVersionEntry = 0x03;
constexpr uint8_t kVersionListEnd = 0x04;
constexpr uint8_t kImageStart = 0x02;
constexpr uint8_t kImageData = 0x03;
// A header is four bytes as Watch reads it: the command, the sub-command, then the payload length,
// low byte first.
constexpr int kHeaderSize = 4;
constexpr int kVersionTextOffset = 4;  // four payload bytes before an entry's text

// The instrument's settle wait after the finish command.
constexpr int kFinishWaitMs = klv::protocol::kSettleSlices * klv::protocol::kSettleSliceMs;

// The session whose finish wait runs on this thread: the protocol's sleep hook is a
// plain function, and each session runs on a thread of its own.
thread_local UpdateSession* settlingSession = nullptr;

}  // namespace

// The final return covers a value outside the enumerators, which the switch does not handle.
const char* PhaseName(SessionPhase phase) {
    switch (phase) {
        case SessionPhase::Found:
            return "found";
        case SessionPhase::Connected:
            return "connected";
        case SessionPhase::Identified:
            return "identified";
        case SessionPhase::Versions:
            return "versions";
        case SessionPhase::Transfer:
            return "transfer";
        case SessionPhase::Finish:
            return "finish";
        case SessionPhase::Result:
            return "result";
    }
    return "unknown";
}

// Passes every call on to the port; refuses a packet once a stop was requested (before
// a single byte of it is written), and hands every complete reply to the session.
class UpdateSession::Watch final : public MTAccessInterface {
  public:
    Watch(UpdateSession& session, MTAccessInterface& inner) : session(session), inner(inner) {}

    bool Lock() override { return inner.Lock(); }
    bool Unlock() override { return inner.Unlock(); }
    // Once a stop is requested, every later packet is refused with a non-zero result (the session
    // itself reads only 0 as sent) until the finishing status is seen. After that, sends pass
    // again, so the finish command and its wait are never cut.
    int Send(const uint8_t* data, int count, int timeoutMs) override {
        if (session.stopRequested.load() && !session.finishing.load()) {
            session.stopTookEffect.store(true);
            return 1;
        }
        const int result = inner.Send(data, count, timeoutMs);
        // Cleared on every send, so a chunk is credited only by the reply that directly follows
        // it. Example: a 260-byte image data packet leaves 256 bytes pending.
        pendingChunk = 0;
        if (result == 0 && count >= kHeaderSize && data[0] == kGroupData) {
            if (data[1] == kImageStart) {
                session.transferStarted.store(true);
            } else if (data[1] == kImageData) {
                pendingChunk = count - kHeaderSize;
            }
        }
        return result;
    }
    int Recv(uint8_t* buffer, int count, int* received, int timeoutMs) override {
        const int result = inner.Recv(buffer, count, received, timeoutMs);
        // A failed read drops a half-read reply, so the next read is taken as a new header.
        if (result != 0) {
            awaitingPayload = false;
            return result;
        }
        // A reply is read as its header, then its payload when it has one.
        if (awaitingPayload) {
            awaitingPayload = false;
            Complete(buffer, count);
        } else if (count == kHeaderSize) {
            std::copy(buffer, buffer + kHeaderSize, header.begin());
            // The length is read low byte first: header bytes 0x10, 0x01 give 272, and the next
            // successful read is taken as that payload.
            const int length = header[2] | (header[3] << 8);
            if (length == 0) {
                Complete(nullptr, 0);
            } else {
                awaitingPayload = true;
            }
        }
        return result;
    }
    int Close() override { return inner.Close(); }
    bool IsRecvEmpty() override { return inner.IsRecvEmpty(); }
    void Purge() override { inner.Purge(); }

  private:
    void Complete(const uint8_t* payload, int length) {
        // The progress is credited before the reply is handed on, and only when the reply is an
        // acknowledgement.
        if (header[0] == kGroupAck && header[1] == kAck && pendingChunk > 0) {
            session.OnImageBytes(pendingChunk);
            pendingChunk = 0;
        }
        session.OnPacketReceived(header.data(), payload, length);
    }

    UpdateSession& session;
    MTAccessInterface& inner;
    std::array<uint8_t, kHeaderSize> header{};
    bool awaitingPayload = false;
    int pendingChunk = 0;  // image bytes of the chunk awaiting its acknowledgement
};

class UpdateSession::Notifier final : public MTAccessCallback {
  public:
    explicit Notifier(UpdateSession& session) : session(session) {}
    // Acts only on the first notification with the finishing status. Setting finishing lets Watch
    // send again after a stop and keeps RequestStop from closing the port. The Transfer phase's
    // timing is closed here and Finish begins; Transfer's own EndPhase then closes Finish.
    void Notify(MTUpdateProtocol& source) override {
        if (source.status == StatusFinishing && !session.finishing.load()) {
            session.finishing.store(true);
            session.EndPhase();
            session.Begin(SessionPhase::Finish);
        }
    }

  private:
    UpdateSession& session;
};

UpdateSession::UpdateSession(MTAccessInterface& port, FWPackage& package, SessionSink& sink)
    : port(port),
      package(package),
      sink(sink),
      watch(std::make_unique<Watch>(*this, port)),
      notifier(std::make_unique<Notifier>(*this)) {
    // The protocol reaches the port only through watch, so every packet is seen and a stop can
    // refuse it. The sleep hook is a plain function, hence the static trampoline.
    protocol.package = &package;
    protocol.callback = notifier.get();
    protocol.transport = watch.get();
    protocol.sleepMs = &UpdateSession::SettleSliceOfThisThread;
    // The first length is widened before adding, so the sum of the two cannot wrap.
    total = uint64_t{package.image1.length} + package.image2.length;
}

UpdateSession::~UpdateSession() = default;

// Recorded as a finished Found timing straight away, without Begin, so no PhaseStarted reaches the
// sink for it.
void UpdateSession::SetFoundTime(double seconds) {
    const std::lock_guard<std::mutex> lock(factsMutex);
    timings.push_back({SessionPhase::Found, seconds});
}

void UpdateSession::Begin(SessionPhase phase) {
    {
        const std::lock_guard<std::mutex> lock(factsMutex);
        current = phase;
        phaseStart = Clock::now();
    }
    // The sink is called after the lock is released, so its work never holds factsMutex.
    sink.PhaseStarted(phase);
}

void UpdateSession::EndPhase() {
    const std::lock_guard<std::mutex> lock(factsMutex);
    // With no phase open this does nothing, so an extra EndPhase after the packet handlers already
    // closed a phase is harmless.
    if (!current) {
        return;
    }
    const double seconds = std::chrono::duration<double>(Clock::now() - phaseStart).count();
    timings.push_back({*current, seconds});
    current.reset();
}

bool UpdateSession::Identify() {
    // The size reply ends Connected and begins Identified, and the identify reply begins Versions;
    // the EndPhase here closes whichever phase is still open. CheckVersion runs only if Connect
    // returned 0.
    Begin(SessionPhase::Connected);
    const bool ok = protocol.Connect() == 0 && protocol.CheckVersion() == 0;
    EndPhase();
    return ok;
}

bool UpdateSession::Transfer() {
    Begin(SessionPhase::Transfer);
    // For the whole protocol Transfer, every sleep the protocol makes on this thread goes to
    // SettleSlice. SettleSlice counts down from the full finish wait set on the next line.
    settlingSession = this;
    settleLeftMs = kFinishWaitMs;
    const bool ok = protocol.Transfer() == 0;
    settlingSession = nullptr;
    EndPhase();
    // A refused packet makes the run fail even if the protocol still returned 0.
    return ok && !stopTookEffect.load();
}

void UpdateSession::RequestStop() {
    // Only the first request acts; later calls return at once.
    if (stopRequested.exchange(true)) {
        return;
    }
    // Before the first image start nothing of the instrument's firmware is touched:
    // closing the port ends a read in progress at once. From then on the next packet
    // is refused instead, so the one on the wire is never cut.
    if (!transferStarted.load() && !finishing.load()) {
        stopTookEffect.store(true);
        port.Close();
    }
}

InstrumentFacts UpdateSession::Facts() const {
    const std::lock_guard<std::mutex> lock(factsMutex);
    return facts;
}

std::vector<PhaseTime> UpdateSession::Timings() const {
    const std::lock_guard<std::mutex> lock(factsMutex);
    return timings;
}

void UpdateSession::OnPacketReceived(const uint8_t* header, const uint8_t* payload, int length) {
    const uint8_t command = header[0];
    const uint8_t sub = header[1];
    // The packet size comes from the first two payload bytes, low byte first.
    if (command == kGroupLink && sub == kSizeReply && length >= 2) {
        {
            const std::lock_guard<std::mutex> lock(factsMutex);
            facts.maxPacket = static_cast<uint16_t>(payload[0] | (payload[1] << 8));
        }
        EndPhase();
        Begin(SessionPhase::Identified);
    } else if (command == kGroupLink && sub == kIdentifyReply && length >= 6) {
        {
            const std::lock_guard<std::mutex> lock(factsMutex);
            facts.model = ModelId{payload[2], payload[3], payload[4], payload[5]};
        }
        EndPhase();
        Begin(SessionPhase::Versions);
    } else if (command == kGroupData && sub == kVersionEntry) {
        const std::lock_guard<std::mutex> lock(factsMutex);
        // Past kKeptVersions an entry is only counted, and the count stops at int's maximum
        // instead of overflowing.
        if (facts.versions.size() >= kKeptVersions) {
            if (facts.versionsNotKept < std::numeric_limits<int>::max()) {
                ++facts.versionsNotKept;
            }
        } else if (length >= kVersionTextOffset) {
            const auto* text = reinterpret_cast<const char*>(payload + kVersionTextOffset);
            // The instrument ends its text with zeros; the protocol compares up to the first.
            std::string entry(text, static_cast<size_t>(length - kVersionTextOffset));
            // find gives npos when there is no zero, and min then keeps the whole text. Example:
            // the text bytes '1', '.', '2', 0, 0 become "1.2".
            entry.resize(std::min(entry.size(), entry.find('\0')));
            facts.versions.push_back(std::move(entry));
        } else {
            // An entry too short to hold text still takes a slot, so versions counts every entry
            // kept.
            facts.versions.emplace_back();
        }
    } else if (command == kGroupData && sub == kVersionListEnd) {
        const std::lock_guard<std::mutex> lock(factsMutex);
        facts.versionListComplete = true;
    }
}

void UpdateSession::OnImageBytes(int count) {
    // Called from Watch on the protocol's thread as each acknowledged chunk completes; sent grows
    // toward total.
    sent += static_cast<uint64_t>(count);
    sink.Progress(sent, total);
}

void UpdateSession::SettleSliceOfThisThread(int ms) {
    // Outside a Transfer on this thread, this is a plain sleep.
    if (settlingSession != nullptr) {
        settlingSession->SettleSlice(ms);
    } else {
        SleepMs(ms);
    }
}

void UpdateSession::SettleSlice(int ms) {
    if (sleepMs) {
        sleepMs(ms);
    } else {
        SleepMs(ms);
    }
    // Clamped at zero. Example: with a 1000 ms wait and 300 ms slices, the sink sees 700, 400,
    // 100, then 0.
    settleLeftMs = std::max(0, settleLeftMs - ms);
    sink.FinishWait(settleLeftMs, kFinishWaitMs);
}

}  // namespace klv::tools
