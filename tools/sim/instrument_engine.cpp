#include "tools/sim/instrument_engine.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <utility>

#include "tools/sim/fault_names.h"
#include "tools/sim/faulted_reply.h"
#include "tools/sim/packet_reader.h"
#include "tools/sim/packet_rules.h"
#include "tools/sim/wire_format.h"

namespace klv::sim {

namespace {}  // namespace

// One of the two images: its target code, the steps of the instrument's acknowledgements,
// where the report keeps it, and what is due once it has ended.
struct InstrumentEngine::ImageTarget {
    int number;  // as the texts name it
    uint8_t code;
    FaultStep start;
    FaultStep chunk;
    FaultStep end;
    ReceivedImage InstrumentReport::*received;
    Phase afterEnd;
};

const InstrumentEngine::ImageTarget* InstrumentEngine::FindTarget(uint8_t code) {
    static const std::array<ImageTarget, 2> kTargets = {{
        {2, kTargetImage2, FaultStep::Image2Start, FaultStep::Image2Chunk, FaultStep::Image2End,
         &InstrumentReport::image2, Phase::AwaitImageStart},
        {1, kTargetImage1, FaultStep::Image1Start, FaultStep::Image1Chunk, FaultStep::Image1End,
         &InstrumentReport::image1, Phase::AwaitFinish},
    }};
    for (const ImageTarget& target : kTargets) {
        if (target.code == code) {
            return &target;
        }
    }
    return nullptr;
}

InstrumentEngine::InstrumentEngine(InstrumentConfig config)
    : config(std::move(config)), faults(this->config.faults) {
    sleepMs = [this](int ms) {
        std::unique_lock lock(sleepMutex);
        sleepWake.wait_for(lock, std::chrono::milliseconds(ms),
                           [this] { return stopRequested.load(); });
    };
    announcedMaxPacket = this->config.maxPacket;
}

void InstrumentEngine::Stop() {
    stopRequested = true;
    { std::lock_guard lock(sleepMutex); }
    sleepWake.notify_all();
}

InstrumentReport InstrumentEngine::Report() const {
    std::lock_guard lock(mutex);
    return report;
}

bool InstrumentEngine::ImagesMatch(const FWPackage& package) const {
    std::lock_guard lock(mutex);
    return klv::sim::ImagesMatch(report, package);
}

void InstrumentEngine::Run(ByteStream& stream) {
    endReason = EngineEnd::Running;
    {
        std::lock_guard lock(mutex);
        report.end = EngineEnd::Running;
    }
    PacketReader reader(stream, stopRequested, config.idleTimeoutMs, config.packetTimeoutMs,
                        onTrace);
    HostPacket packet;
    while (endReason == EngineEnd::Running) {
        const PacketReader::Result read = reader.Next(packet);
        switch (read.outcome) {
            case PacketReader::Outcome::Packet:
                Handle(stream, packet);
                CountPacket();
                break;
            case PacketReader::Outcome::Skipped:
                Violation(read.violation);
                CountPacket();
                break;
            case PacketReader::Outcome::Truncated:
                Violation(read.violation);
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
    std::lock_guard lock(mutex);
    report.end = endReason;
}

void InstrumentEngine::CountPacket() {
    // Counted once handled, so a count that has reached the packets sent tells a test
    // that their replies and violations are all in.
    std::lock_guard lock(mutex);
    ++report.packetsReceived;
}

void InstrumentEngine::Handle(ByteStream& stream, const HostPacket& packet) {
    const uint8_t command = packet.command;
    const uint8_t sub = packet.subCommand;
    if (command == kGroupLink && sub == kSyncRequest) {
        // A sync starts a new conversation wherever the last one stood: the host
        // purges and starts over after any failure.
        CheckPayload("sync request", packet, std::vector<uint8_t>(kSyncLength, 0x00));
        phase = Phase::AwaitSize;
        nextEntry = 0;
        withheld.clear();
        announcedMaxPacket = config.maxPacket;
        transferOpen = false;
        {
            std::lock_guard lock(mutex);
            ++report.syncs;
        }
        auto reply = Header(kGroupLink, kSyncReply, kSyncLength);
        reply.resize(kHeaderLength + kSyncLength, 0x00);
        Reply(stream, FaultStep::Sync, -1, std::move(reply));
        return;
    }
    if (!withheld.empty()) {
        // The host did not get a reply it needed; the only sound way on is a new sync.
        Violation(PacketName(command, sub) + " after " + withheld +
                  "; the host should have given up");
        return;
    }
    if (command == kGroupLink && sub == kSizeQuery) {
        if (phase != Phase::AwaitSize) {
            Violation("packet-size query where " + Expected() + " was due");
        }
        CheckPayload("packet-size query", packet,
                     std::vector<uint8_t>(kSizeQueryPayload.begin(), kSizeQueryPayload.end()));
        phase = Phase::AwaitIdentify;
        announcedMaxPacket = config.maxPacket;
        auto reply = Header(kGroupLink, kSizeReply, kSizeLength);
        AppendLe16(reply, config.maxPacket);
        Reply(stream, FaultStep::Size, -1, std::move(reply));
        return;
    }
    if (command == kGroupLink && sub == kIdentifyRequest) {
        if (phase != Phase::AwaitIdentify) {
            Violation("identify request where " + Expected() + " was due");
        }
        std::vector<uint8_t> want(kIdentifyLength, 0x00);
        want[0] = kIdentifyRequestFirstByte;
        CheckPayload("identify request", packet, want);
        phase = Phase::AwaitIdentifyAck;
        auto reply = Header(kGroupLink, kIdentifyReply, kIdentifyLength);
        reply.insert(reply.end(), kProtocolField.begin(), kProtocolField.end());
        reply.insert(reply.end(), config.modelId.begin(), config.modelId.end());
        reply.resize(kHeaderLength + kIdentifyLength, 0x00);
        Reply(stream, FaultStep::Identify, -1, std::move(reply));
        return;
    }
    if (command == kGroupAck && sub == kAck) {
        HandleAck(stream, packet);
        return;
    }
    if (command == kGroupData) {
        switch (sub) {
            case kVersionRequest:
                HandleVersionRequest(stream, packet);
                return;
            case kImageStart:
                HandleImageStart(stream, packet);
                return;
            case kDataChunk:
                HandleChunk(stream, packet);
                return;
            case kImageEnd:
                HandleImageEnd(stream, packet);
                return;
            case kFinish:
                HandleFinish(stream, packet);
                return;
            default:
                Violation("unexpected " + PacketName(command, sub));
                Reject(stream, packet);
                return;
        }
    }
    // Well formed, but a reply or a pair that nobody uses: there is nothing to answer.
    Violation("unexpected " + PacketName(command, sub));
}

void InstrumentEngine::HandleAck(ByteStream& stream, const HostPacket& packet) {
    // The host acknowledges a packet by its sub-command.
    uint8_t due = 0;
    switch (phase) {
        case Phase::AwaitIdentifyAck:
            due = kIdentifyReply;
            break;
        case Phase::AwaitEntryAck:
            due = kVersionEntry;
            break;
        case Phase::AwaitEndAck:
            due = kListEnd;
            break;
        default:
            Violation("an acknowledgement where " + Expected() + " was due");
            return;
    }
    if (packet.payload[0] != due) {
        Violation("acknowledgement of sub-command " + Hex8(packet.payload[0]) + " where " +
                  Expected() + " was due");
    }
    if (packet.payload[1] != 0x00) {
        Violation("acknowledgement with second byte " + Hex8(packet.payload[1]) + ", not 00");
    }
    switch (phase) {
        case Phase::AwaitIdentifyAck:
            phase = Phase::AwaitVersionRequest;
            return;
        case Phase::AwaitEntryAck:
            SendNextVersionPacket(stream);
            return;
        default:
            phase = Phase::AwaitImageStart;
            return;
    }
}

void InstrumentEngine::HandleVersionRequest(ByteStream& stream, const HostPacket& packet) {
    if (phase != Phase::AwaitVersionRequest) {
        Violation("version request where " + Expected() + " was due");
        Reject(stream, packet);
        return;
    }
    CheckPayload(
        "version request", packet,
        std::vector<uint8_t>(kVersionRequestPayload.begin(), kVersionRequestPayload.end()));
    nextEntry = 0;
    // Unlike the others, this acknowledgement carries the sub-command it answers.
    if (!Reply(stream, FaultStep::VersionAck, -1, AckPacket(kVersionRequest)) ||
        !withheld.empty()) {
        return;
    }
    SendNextVersionPacket(stream);
}

void InstrumentEngine::SendNextVersionPacket(ByteStream& stream) {
    if (nextEntry < static_cast<int>(config.versions.size())) {
        const int entry = nextEntry++;
        const std::string& text = config.versions[entry];
        auto packet = Header(kGroupData, kVersionEntry, kEntryNumberLength + text.size());
        AppendLe32(packet, static_cast<uint32_t>(entry));
        packet.insert(packet.end(), text.begin(), text.end());
        phase = Phase::AwaitEntryAck;
        Reply(stream, FaultStep::VersionEntry, entry, std::move(packet));
        return;
    }
    auto packet = Header(kGroupData, kListEnd, config.listEndPayload.size());
    packet.insert(packet.end(), config.listEndPayload.begin(), config.listEndPayload.end());
    phase = Phase::AwaitEndAck;
    Reply(stream, FaultStep::ListEnd, -1, std::move(packet));
}

void InstrumentEngine::HandleImageStart(ByteStream& stream, const HostPacket& packet) {
    if (phase != Phase::AwaitImageStart && phase != Phase::AwaitFinish) {
        Violation("image start where " + Expected() + " was due");
        Reject(stream, packet);
        return;
    }
    const auto& p = packet.payload;
    if (p.size() != kImageStartLength) {
        Violation("image start with a payload of " + std::to_string(p.size()) + " bytes, not " +
                  std::to_string(kImageStartLength));
        Reject(stream, packet);
        return;
    }
    const ImageTarget* const target = FindTarget(p[0]);
    if (target == nullptr) {
        Violation("image start with unknown target code " + Hex8(p[0]));
        Reject(stream, packet);
        return;
    }
    const std::string name = "image " + std::to_string(target->number);
    if (p[1] != kImageStartConstant) {
        Violation(name + " start: the byte after the target code is " + Hex8(p[1]) +
                  ", not the constant " + Hex(&kImageStartConstant, 1));
    }
    const uint32_t length = LoadLe32(&p[2]);
    if (length == 0) {
        Violation(name + " start announces an empty image");
    }
    if (ChunkSizeFor(announcedMaxPacket) == 0) {
        Violation(name + " started although packet size " + std::to_string(announcedMaxPacket) +
                  " leaves no room for a chunk");
    }
    std::string order;
    {
        std::lock_guard lock(mutex);
        if (!transferOpen) {
            report.image1 = {};
            report.image2 = {};
            report.finished = false;
        }
        ReceivedImage& received = report.*target->received;
        if (target->code == kTargetImage2 && report.image1.started) {
            order = "image 2 (0x44) started after image 1 (0x40); image 2 goes first";
        } else if (received.started) {
            order = name + " started a second time";
        }
        received.started = true;
        received.ended = false;
        received.announced = length;
        received.bytes.clear();
    }
    if (!order.empty()) {
        Violation(order);
    }
    transferOpen = true;
    phase = Phase::InImage;
    image = target;
    chunkIndex = 0;
    imageReceived = 0;
    imageAnnounced = length;
    Reply(stream, target->start, -1, AckPacket());
}

void InstrumentEngine::HandleChunk(ByteStream& stream, const HostPacket& packet) {
    if (phase != Phase::InImage) {
        Violation("data chunk where " + Expected() + " was due");
        Reject(stream, packet);
        return;
    }
    const int chunk = chunkIndex++;
    const auto n = static_cast<uint32_t>(packet.payload.size());
    const auto full = static_cast<uint32_t>(ChunkSizeFor(announcedMaxPacket));
    const std::string name =
        "image " + std::to_string(image->number) + " chunk " + std::to_string(chunk);
    if (n == 0) {
        Violation(name + " is empty");
    } else if (n > full) {
        Violation(name + " carries " + std::to_string(n) + " bytes, more than the " +
                  std::to_string(full) + " of a full chunk for packet size " +
                  std::to_string(announcedMaxPacket));
    } else if (imageReceived + n > imageAnnounced) {
        Violation(name + " runs beyond the announced " + std::to_string(imageAnnounced) +
                  " bytes (to " + std::to_string(imageReceived + n) + ")");
    } else if (n < full && imageReceived + n != imageAnnounced) {
        Violation(name + " carries " + std::to_string(n) + " bytes, but only the last chunk " +
                  "may be shorter than " + std::to_string(full));
    }
    imageReceived += n;
    {
        std::lock_guard lock(mutex);
        std::vector<uint8_t>& bytes = (report.*image->received).bytes;
        bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
    }
    Reply(stream, image->chunk, chunk, AckPacket());
}

void InstrumentEngine::HandleImageEnd(ByteStream& stream, const HostPacket& packet) {
    if (phase != Phase::InImage) {
        Violation("image end where " + Expected() + " was due");
        Reject(stream, packet);
        return;
    }
    const std::string name = "image " + std::to_string(image->number);
    if (!packet.payload.empty()) {
        Violation(name + " end carries a payload of " + std::to_string(packet.payload.size()) +
                  " bytes");
    }
    if (imageReceived != imageAnnounced) {
        Violation(name + " ended after " + std::to_string(imageReceived) + " of " +
                  std::to_string(imageAnnounced) + " announced bytes");
    }
    {
        std::lock_guard lock(mutex);
        (report.*image->received).ended = true;
    }
    phase = image->afterEnd;
    Reply(stream, image->end, -1, AckPacket());
}

void InstrumentEngine::HandleFinish(ByteStream& stream, const HostPacket& packet) {
    if (phase != Phase::AwaitFinish) {
        Violation("finish command where " + Expected() + " was due");
        Reject(stream, packet);
        return;
    }
    CheckPayload("finish command", packet,
                 std::vector<uint8_t>(kFinishPayload.begin(), kFinishPayload.end()));
    phase = Phase::Finished;
    // The instrument has finished before it says so: whoever reads the acknowledgement
    // must already find the update finished on record.
    const bool acknowledges = !faults.DueNext(FaultStep::Finish);
    if (acknowledges) {
        std::lock_guard lock(mutex);
        report.finished = true;
    }
    if (!Reply(stream, FaultStep::Finish, -1, AckPacket()) || !withheld.empty()) {
        // The acknowledgement never got out (the cable closed) or a fault replaced it.
        std::lock_guard lock(mutex);
        report.finished = false;
        return;
    }
    if (!acknowledges) {
        // A fault that only delayed the acknowledgement.
        std::lock_guard lock(mutex);
        report.finished = true;
    }
    if (config.stopAfterFinish) {
        endReason = EngineEnd::Finished;
    }
}

bool InstrumentEngine::Reply(ByteStream& stream, FaultStep step, int index,
                             std::vector<uint8_t> packet) {
    if (index < 0) {
        index = faults.Reach(step);
    }
    const std::optional<Fault> fault = faults.Strike(step, index);
    if (!fault) {
        return WriteBytes(stream, packet);
    }
    const std::string faultName = FaultName(*fault);
    {
        std::lock_guard lock(mutex);
        report.faultsStruck.push_back(faultName);
    }
    if (onTrace) {
        onTrace("fault  " + faultName);
    }
    FaultedReply faulted = ApplyFault(*fault, std::move(packet));
    if (!faulted.withheld.empty()) {
        withheld = faulted.withheld;
    }
    switch (faulted.action) {
        case FaultedReply::Action::Send:
            // The host is held to the packet size it was told, whatever a fault made of it.
            if (faulted.bytes.size() == kHeaderLength + kSizeLength &&
                faulted.bytes[0] == kGroupLink && faulted.bytes[1] == kSizeReply) {
                announcedMaxPacket = LoadLe16(&faulted.bytes[kHeaderLength]);
            }
            return WriteBytes(stream, faulted.bytes);
        case FaultedReply::Action::Withhold:
            return true;
        case FaultedReply::Action::Vanish:
            if (onGone) {
                onGone();
            }
            endReason = EngineEnd::Gone;
            return false;
        case FaultedReply::Action::Delay:
            sleepMs(fault->delayMs);
            if (stopRequested) {
                endReason = EngineEnd::Stopped;
                return false;
            }
            return WriteBytes(stream, faulted.bytes);
    }
    return false;
}

void InstrumentEngine::Reject(ByteStream& stream, const HostPacket& packet) {
    WriteBytes(stream, RefusalPacket(packet.subCommand));
}

bool InstrumentEngine::WriteBytes(ByteStream& stream, const std::vector<uint8_t>& bytes) {
    Trace("device", bytes.data(), bytes.size());
    if (!stream.Write(bytes.data(), static_cast<int>(bytes.size()))) {
        endReason = EngineEnd::StreamClosed;
        return false;
    }
    return true;
}

void InstrumentEngine::Violation(std::string text) {
    if (onTrace) {
        onTrace("violation: " + text);
    }
    std::lock_guard lock(mutex);
    report.violations.push_back(std::move(text));
}

void InstrumentEngine::Trace(const char* who, const uint8_t* bytes, size_t count) {
    if (onTrace) {
        onTrace(TraceLine(who, bytes, count));
    }
}

std::string InstrumentEngine::Expected() const {
    switch (phase) {
        case Phase::AwaitSync:
            return "the sync request";
        case Phase::AwaitSize:
            return "the packet-size query";
        case Phase::AwaitIdentify:
            return "the identify request";
        case Phase::AwaitIdentifyAck:
            return "the acknowledgement of the identify reply (0x11)";
        case Phase::AwaitVersionRequest:
            return "the version request";
        case Phase::AwaitEntryAck:
            return "the acknowledgement of version entry " + std::to_string(nextEntry - 1) +
                   " (0x03)";
        case Phase::AwaitEndAck:
            return "the acknowledgement of the list end (0x04)";
        case Phase::AwaitImageStart:
            return transferOpen ? "the start of image 1" : "an image start";
        case Phase::InImage:
            return "a chunk or the end of image " + std::to_string(image->number);
        case Phase::AwaitFinish:
            return "the finish command";
        case Phase::Finished:
            return "nothing (the update is finished)";
    }
    return "?";
}

void InstrumentEngine::CheckPayload(const char* what, const HostPacket& packet,
                                    const std::vector<uint8_t>& want) {
    // The fixed lengths were checked with the header; variable ones are checked here.
    if (packet.payload.size() != want.size()) {
        Violation(std::string(what) + " with a payload of " +
                  std::to_string(packet.payload.size()) + " bytes, not " +
                  std::to_string(want.size()));
        return;
    }
    if (packet.payload != want) {
        Violation(std::string(what) + " with payload " +
                  Hex(packet.payload.data(), packet.payload.size()) + ", not " +
                  Hex(want.data(), want.size()));
    }
}

}  // namespace klv::sim
