/*
 * Runs the simulated instrument. Run reads host packets one at a time through the packet reader,
 * hands each to the conversation checker and counts it in the shared report, looping while
 * endReason stays Running. The checker answers through Line, which asks the fault plan about every
 * reply, records and traces any fault that strikes, and sends, withholds, vanishes or delays as
 * ApplyFault decides. Line sets endReason too, so a failed write, a vanish or a stopped delay ends
 * the loop once the current packet is handled. Stop sets the stop flag and wakes a Delay wait.
 */
#include "tools/sim/instrument_engine.h"

#include <chrono>
#include <optional>
#include <utility>

#include "tools/sim/fault_names.h"
#include "tools/sim/faulted_reply.h"
#include "tools/sim/packet_reader.h"
#include "tools/sim/reply_channel.h"
#include "tools/sim/wire_format.h"

namespace klv::sim {

// The checker's replies go out on Run's stream here, each step's reply or what a fault due
// there makes of it.
class InstrumentEngine::Line final : public ReplyChannel {
  public:
    Line(InstrumentEngine& engine, ByteStream& stream) : engine(engine), stream(stream) {}

    ReplyOutcome Reply(FaultStep step, int index, std::vector<uint8_t> packet) override {
        // A negative index marks a step without an index of its own, and the step's reach count
        // stands in for it: a fault at index 1 on such a step spares the first time and strikes
        // the second.
        if (index < 0) {
            index = engine.faults.Reach(step);
        }
        const std::optional<Fault> fault = engine.faults.Strike(step, index);
        if (!fault) {
            // With no fault due, the packet goes out unchanged and nothing is recorded as
            // withheld.
            return Sent(std::move(packet), {});
        }
        const std::string name = FaultName(*fault);
        engine.report.Update([&](InstrumentReport& r) { r.faultsStruck.push_back(name); });
        if (engine.onTrace) {
            engine.onTrace("fault  " + name);
        }
        FaultedReply faulted = ApplyFault(*fault, std::move(packet));
        switch (faulted.action) {
            case FaultedReply::Action::Send:
                return Sent(std::move(faulted.bytes), std::move(faulted.withheld));
            case FaultedReply::Action::Withhold:
                // The engine carries on, but nothing is written to the stream.
                return {true, std::move(faulted.withheld), {}};
            case FaultedReply::Action::Vanish:
                // onGone runs before endReason is set, and the outcome reports that the
                // conversation does not go on.
                if (engine.onGone) {
                    engine.onGone();
                }
                engine.endReason = EngineEnd::Gone;
                return {false, std::move(faulted.withheld), {}};
            case FaultedReply::Action::Delay:
                // The wait runs on Run's thread; when Stop cuts it short, the delayed reply is
                // dropped and the run ends as Stopped.
                engine.sleepMs(fault->delayMs);
                if (engine.stopRequested) {
                    engine.endReason = EngineEnd::Stopped;
                    return {false, std::move(faulted.withheld), {}};
                }
                return Sent(std::move(faulted.bytes), std::move(faulted.withheld));
        }
        // Reached only for an Action value outside the listed cases.
        return {false, {}, {}};
    }

    bool FaultDueNext(FaultStep step) const override { return engine.faults.DueNext(step); }

    bool Send(const std::vector<uint8_t>& packet) override {
        if (engine.onTrace) {
            engine.onTrace(TraceLine("device", packet.data(), packet.size()));
        }
        // A failed write ends the run as StreamClosed when the loop next checks endReason.
        if (!stream.Write(packet.data(), static_cast<int>(packet.size()))) {
            engine.endReason = EngineEnd::StreamClosed;
            return false;
        }
        return true;
    }

  private:
    ReplyOutcome Sent(std::vector<uint8_t> packet, std::string withheld) {
        const bool goesOn = Send(packet);
        // The outcome carries the bytes actually sent, and does not go on when the write failed.
        return {goesOn, std::move(withheld), std::move(packet)};
    }

    InstrumentEngine& engine;
    ByteStream& stream;
};

// Members are built from this->config, because the parameter is moved from by then.
InstrumentEngine::InstrumentEngine(InstrumentConfig config)
    : config(std::move(config)),
      faults(this->config.faults),
      checker(this->config, report, onTrace) {
    // Waits up to ms and returns early once stopRequested is set; the predicate also guards
    // against spurious wakeups.
    sleepMs = [this](int ms) {
        std::unique_lock lock(sleepMutex);
        sleepWake.wait_for(lock, std::chrono::milliseconds(ms),
                           [this] { return stopRequested.load(); });
    };
}

void InstrumentEngine::Stop() {
    // Taking and releasing sleepMutex after setting the flag means a sleeper that saw the flag
    // still false is already waiting when notify_all runs, so the wakeup is not lost.
    stopRequested = true;
    { const std::lock_guard lock(sleepMutex); }
    sleepWake.notify_all();
}

InstrumentReport InstrumentEngine::Report() const {
    return report.Snapshot();
}

bool InstrumentEngine::ImagesMatch(const FWPackage& package) const {
    return report.Inspect(
        [&](const InstrumentReport& r) { return klv::sim::ImagesMatch(r, package); });
}

void InstrumentEngine::Run(ByteStream& stream) {
    // endReason is reset at the start of each call, so the engine can run again after a run has
    // ended.
    endReason = EngineEnd::Running;
    report.Update([](InstrumentReport& r) { r.end = EngineEnd::Running; });
    Line line(*this, stream);
    PacketReader reader(stream, stopRequested, config.idleTimeoutMs, config.packetTimeoutMs,
                        onTrace);
    // Counted once handled, so a count that has reached the packets sent tells a test that
    // their replies and violations are all in.
    const auto countPacket = [this] {
        report.Update([](InstrumentReport& r) { ++r.packetsReceived; });
    };
    HostPacket packet;
    while (endReason == EngineEnd::Running) {
        const PacketReader::Result read = reader.Next(packet);
        switch (read.outcome) {
            case PacketReader::Outcome::Packet:
                // Handle's true result ends the run only when stopAfterFinish is set.
                if (checker.Handle(packet, line) && config.stopAfterFinish) {
                    endReason = EngineEnd::Finished;
                }
                countPacket();
                break;
            case PacketReader::Outcome::Skipped:
                checker.Violation(read.violation);
                countPacket();
                break;
            // A truncated packet is reported as a violation but not counted, unlike a skipped one.
            case PacketReader::Outcome::Truncated:
                checker.Violation(read.violation);
                break;
            case PacketReader::Outcome::Closed:
                endReason = EngineEnd::StreamClosed;
                break;
            case PacketReader::Outcome::Stopped:
                endReason = EngineEnd::Stopped;
                break;
            case PacketReader::Outcome::Idle:
                endReason = EngineEnd::IdleTimeout;
                break;
        }
    }
    // Written only after the loop, so a report snapshot shows Running until the run is over.
    report.Update([this](InstrumentReport& r) { r.end = endReason; });
}

}  // namespace klv::sim
