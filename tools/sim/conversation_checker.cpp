/*
 * Plays the instrument's side of an update. Handle sends each host packet to a handler chosen by
 * command group and sub-command, and the handler checks it against the current Phase: sync, packet
 * size, identify, the version list, image 2 then image 1, and finish. Misplaced link packets are
 * noted as violations but still answered, while misplaced data commands get a refusal. Every reply
 * goes through Reply, where a FaultStep lets the channel alter or withhold it. A withheld reply
 * makes every packet except a new sync a violation. Violations, image bytes and the finished flag
 * go into the shared report through report.Update.
 */
#include "tools/sim/conversation_checker.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/sim/packet_rules.h"
#include "tools/sim/wire_format.h"

namespace klv::sim {

// One of the two images: its target code, the steps of the instrument's acknowledgements,
// where the report keeps it, and what is due once it has ended.
struct ConversationChecker::ImageTarget {
    int number;  // as the texts name it
    uint8_t code;
    FaultStep start;
    FaultStep chunk;
    FaultStep end;
    // Member pointer into InstrumentReport, so one code path reaches either image1 or image2.
    ReceivedImage InstrumentReport::*received;
    // The phase after the image's end: AwaitImageStart after image 2, AwaitFinish after image 1,
    // as the table below sets.
    Phase afterEnd;
};

// Linear search over the two fixed targets; nullptr for any other code, which HandleImageStart
// refuses.
const ConversationChecker::ImageTarget* ConversationChecker::FindTarget(uint8_t code) {
    // Static, so the pointer kept in image stays valid from the start of an image through its
    // chunks and its end.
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

// announcedMaxPacket starts at the configured size, so the chunk limits hold even before any size
// reply has gone out.
ConversationChecker::ConversationChecker(const InstrumentConfig& config, SharedReport& report,
                                         const std::function<void(const std::string&)>& trace)
    : config(config), report(report), trace(trace), announcedMaxPacket(config.maxPacket) {}

bool ConversationChecker::Handle(const HostPacket& packet, ReplyChannel& replies) {
    const uint8_t command = packet.command;
    const uint8_t sub = packet.subCommand;
    // The sync is tested before the withheld check because it is the only packet that clears a
    // withheld reply.
    if (command == kGroupLink && sub == kSyncRequest) {
        HandleSync(packet, replies);
        return false;
    }
    if (!withheld.empty()) {
        // The host did not get a reply it needed; the only sound way on is a new sync.
        Violation(PacketName(command, sub) + " after " + withheld +
                  "; the host should have given up");
        return false;
    }
    switch (command) {
        case kGroupLink:
            if (sub == kSizeQuery) {
                HandleSizeQuery(packet, replies);
                return false;
            }
            if (sub == kIdentifyRequest) {
                HandleIdentify(packet, replies);
                return false;
            }
            break;
        case kGroupAck:
            if (sub == kAck) {
                HandleAck(packet, replies);
                return false;
            }
            break;
        case kGroupData:
            switch (sub) {
                case kVersionRequest:
                    HandleVersionRequest(packet, replies);
                    return false;
                case kImageStart:
                    HandleImageStart(packet, replies);
                    return false;
                case kDataChunk:
                    HandleChunk(packet, replies);
                    return false;
                case kImageEnd:
                    HandleImageEnd(packet, replies);
                    return false;
                case kFinish:
                    return HandleFinish(packet, replies);
                // Only an unknown data sub-command is refused; unhandled link or ack sub-commands
                // fall through below and get no answer.
                default:
                    Violation("unexpected " + PacketName(command, sub));
                    Refuse(packet, replies);
                    return false;
            }
        default:
            break;
    }
    // Well formed, but a reply or a pair that nobody uses: there is nothing to answer.
    Violation("unexpected " + PacketName(command, sub));
    return false;
}

void ConversationChecker::HandleSync(const HostPacket& packet, ReplyChannel& replies) {
    // A sync starts a new conversation wherever the last one stood: the host purges and
    // starts over after any failure.
    CheckPayload("sync request", packet, std::vector<uint8_t>(kSyncLength, 0x00));
    // Everything the last conversation left is reset here, including an open transfer, so the next
    // image start clears the report's images.
    phase = Phase::AwaitSize;
    nextEntry = 0;
    withheld.clear();
    announcedMaxPacket = config.maxPacket;
    transferOpen = false;
    report.Update([](InstrumentReport& r) { ++r.syncs; });
    std::vector<uint8_t> reply = Header(kGroupLink, kSyncReply, kSyncLength);
    reply.resize(kHeaderLength + kSyncLength, 0x00);
    Reply(replies, FaultStep::Sync, -1, std::move(reply));
}

void ConversationChecker::HandleSizeQuery(const HostPacket& packet, ReplyChannel& replies) {
    // Out of order it is noted, yet still answered, and the phase still moves on.
    if (phase != Phase::AwaitSize) {
        Violation("packet-size query where " + Expected() + " was due");
    }
    CheckPayload("packet-size query", packet, kSizeQueryPayload);
    phase = Phase::AwaitIdentify;
    // Reset before replying, so a fault that mangles the reply leaves the configured size in
    // force.
    announcedMaxPacket = config.maxPacket;
    std::vector<uint8_t> reply = Header(kGroupLink, kSizeReply, kSizeLength);
    AppendLe16(reply, config.maxPacket);
    const ReplyOutcome outcome = Reply(replies, FaultStep::Size, -1, std::move(reply));
    // The host is held to the packet size it was told, whatever a fault made of it.
    const std::vector<uint8_t>& sent = outcome.sent;
    // Only a sent packet that still has the size reply's length, group and sub-command updates the
    // limit; e.g. a reply altered to carry 64 makes later chunks be checked against 64.
    if (sent.size() == kHeaderLength + kSizeLength && sent[0] == kGroupLink &&
        sent[1] == kSizeReply) {
        announcedMaxPacket = LoadLe16(&sent[kHeaderLength]);
    }
}

void ConversationChecker::HandleIdentify(const HostPacket& packet, ReplyChannel& replies) {
    if (phase != Phase::AwaitIdentify) {
        Violation("identify request where " + Expected() + " was due");
    }
    // The expected payload is kIdentifyLength bytes, zero except for the first.
    std::vector<uint8_t> want(kIdentifyLength, 0x00);
    want[0] = kIdentifyRequestFirstByte;
    CheckPayload("identify request", packet, want);
    phase = Phase::AwaitIdentifyAck;
    std::vector<uint8_t> reply = Header(kGroupLink, kIdentifyReply, kIdentifyLength);
    // Payload: protocol field, model id, then zero padding to kIdentifyLength; resize also cuts
    // off anything longer.
    reply.insert(reply.end(), kProtocolField.begin(), kProtocolField.end());
    reply.insert(reply.end(), config.modelId.begin(), config.modelId.end());
    reply.resize(kHeaderLength + kIdentifyLength, 0x00);
    Reply(replies, FaultStep::Identify, -1, std::move(reply));
}

void ConversationChecker::HandleAck(const HostPacket& packet, ReplyChannel& replies) {
    // The host acknowledges a packet by its sub-command.
    uint8_t due = 0;
    // The phase decides which sub-command the ack must name; an ack in any other phase is noted
    // and dropped without a reply or a phase change.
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
    // Both bytes are read without a size test, relying on the ack's fixed length having been
    // checked with the header.
    if (packet.payload[0] != due) {
        Violation("acknowledgement of sub-command " + Hex8(packet.payload[0]) + " where " +
                  Expected() + " was due");
    }
    if (packet.payload[1] != 0x00) {
        Violation("acknowledgement with second byte " + Hex8(packet.payload[1]) + ", not 00");
    }
    // Even a wrong sub-command moves the phase on as if the due ack had come; after the list-end
    // ack the host may start an image.
    switch (phase) {
        case Phase::AwaitIdentifyAck:
            phase = Phase::AwaitVersionRequest;
            return;
        case Phase::AwaitEntryAck:
            // Each entry's ack brings the next entry, or the list end once all entries have gone
            // out.
            SendNextVersionPacket(replies);
            return;
        default:
            phase = Phase::AwaitImageStart;
            return;
    }
}

void ConversationChecker::HandleVersionRequest(const HostPacket& packet, ReplyChannel& replies) {
    if (phase != Phase::AwaitVersionRequest) {
        Violation("version request where " + Expected() + " was due");
        Refuse(packet, replies);
        return;
    }
    CheckPayload("version request", packet, kVersionRequestPayload);
    // The list always starts from entry 0.
    nextEntry = 0;
    // Unlike the others, this acknowledgement carries the sub-command it answers.
    if (!Reply(replies, FaultStep::VersionAck, -1, AckPacket(kVersionRequest)).goesOn ||
        !withheld.empty()) {
        return;
    }
    SendNextVersionPacket(replies);
}

void ConversationChecker::SendNextVersionPacket(ReplyChannel& replies) {
    // One entry per ack; e.g. with two versions, entries 0 and 1 go out in turn, then the list
    // end, with nextEntry left at 2.
    if (nextEntry < static_cast<int>(config.versions.size())) {
        const int entry = nextEntry++;
        const std::string& text = config.versions[entry];
        std::vector<uint8_t> packet =
            Header(kGroupData, kVersionEntry, kEntryNumberLength + text.size());
        // An entry's payload is its index as a little-endian 32-bit number, followed by the text
        // without a terminator.
        AppendLe32(packet, static_cast<uint32_t>(entry));
        packet.insert(packet.end(), text.begin(), text.end());
        phase = Phase::AwaitEntryAck;
        Reply(replies, FaultStep::VersionEntry, entry, std::move(packet));
        return;
    }
    // The list end's payload is taken as-is from the config.
    std::vector<uint8_t> packet = Header(kGroupData, kListEnd, config.listEndPayload.size());
    packet.insert(packet.end(), config.listEndPayload.begin(), config.listEndPayload.end());
    phase = Phase::AwaitEndAck;
    Reply(replies, FaultStep::ListEnd, -1, std::move(packet));
}

void ConversationChecker::HandleImageStart(const HostPacket& packet, ReplyChannel& replies) {
    // A start is also taken in AwaitFinish, so restarting an image after image 1 has ended is
    // reported by the order checks below instead of being refused.
    if (phase != Phase::AwaitImageStart && phase != Phase::AwaitFinish) {
        Violation("image start where " + Expected() + " was due");
        Refuse(packet, replies);
        return;
    }
    const std::vector<uint8_t>& p = packet.payload;
    // Only a wrong length or an unknown target is refused; a wrong constant byte, a zero length or
    // a packet size with no room for a chunk is only noted, and the image still begins.
    if (p.size() != kImageStartLength) {
        Violation("image start with a payload of " + std::to_string(p.size()) + " bytes, not " +
                  std::to_string(kImageStartLength));
        Refuse(packet, replies);
        return;
    }
    const ImageTarget* const target = FindTarget(p[0]);
    if (target == nullptr) {
        Violation("image start with unknown target code " + Hex8(p[0]));
        Refuse(packet, replies);
        return;
    }
    const std::string name = "image " + std::to_string(target->number);
    if (p[1] != kImageStartConstant) {
        Violation(name + " start: the byte after the target code is " + Hex8(p[1]) +
                  ", not the constant " + Hex(&kImageStartConstant, 1));
    }
    // The announced image length, read as little-endian 32 bits.
    const uint32_t length = LoadLe32(&p[kImageLengthField]);
    if (length == 0) {
        Violation(name + " start announces an empty image");
    }
    // With no room for a chunk, every later non-empty chunk is also flagged as oversized, since
    // full is then 0.
    if (ChunkSizeFor(announcedMaxPacket) == 0) {
        Violation(name + " started although packet size " + std::to_string(announcedMaxPacket) +
                  " leaves no room for a chunk");
    }
    // Filled inside the update and reported after it, because Violation makes a report update of
    // its own.
    std::string order;
    report.Update([&](InstrumentReport& r) {
        // The first image start after a sync clears both images and the finished flag, so a
        // retried transfer is recorded from nothing.
        if (!transferOpen) {
            r.image1 = {};
            r.image2 = {};
            r.finished = false;
        }
        ReceivedImage& received = r.*target->received;
        // Image 2 must come first, so starting it once image 1 has started is an order violation;
        // any other repeat of the same image counts as a second start.
        if (target->code == kTargetImage2 && r.image1.started) {
            order = "image 2 (0x44) started after image 1 (0x40); image 2 goes first";
        } else if (received.started) {
            order = name + " started a second time";
        }
        received.started = true;
        received.ended = false;
        received.announced = length;
        received.bytes.clear();
    });
    if (!order.empty()) {
        Violation(order);
    }
    // Counters are per image; chunk numbering begins again at 0.
    transferOpen = true;
    phase = Phase::InImage;
    image = target;
    chunkIndex = 0;
    imageReceived = 0;
    imageAnnounced = length;
    Reply(replies, target->start, -1, AckPacket());
}

void ConversationChecker::HandleChunk(const HostPacket& packet, ReplyChannel& replies) {
    if (phase != Phase::InImage) {
        Violation("data chunk where " + Expected() + " was due");
        Refuse(packet, replies);
        return;
    }
    // Every chunk of the image is numbered, whether it passes the checks or not.
    const int chunk = chunkIndex++;
    const auto n = static_cast<uint32_t>(packet.payload.size());
    const auto full = static_cast<uint32_t>(ChunkSizeFor(announcedMaxPacket));
    const std::string name =
        "image " + std::to_string(image->number) + " chunk " + std::to_string(chunk);
    // Only the first broken rule is noted: empty, more than a full chunk, past the announced
    // length, or short but not last. E.g. with full 256 and 600 announced, chunks of 256, 256 and
    // 88 pass, but a second chunk of 100 is flagged as short.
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
    // Bytes are counted and kept even after a violation, so the report holds what the host really
    // sent.
    imageReceived += n;
    report.Update([&](InstrumentReport& r) {
        std::vector<uint8_t>& bytes = (r.*image->received).bytes;
        bytes.insert(bytes.end(), packet.payload.begin(), packet.payload.end());
    });
    // The chunk's index goes with the fault step.
    Reply(replies, image->chunk, chunk, AckPacket());
}

void ConversationChecker::HandleImageEnd(const HostPacket& packet, ReplyChannel& replies) {
    if (phase != Phase::InImage) {
        Violation("image end where " + Expected() + " was due");
        Refuse(packet, replies);
        return;
    }
    const std::string name = "image " + std::to_string(image->number);
    if (!packet.payload.empty()) {
        Violation(name + " end carries a payload of " + std::to_string(packet.payload.size()) +
                  " bytes");
    }
    // A short or overlong image is noted but still ended, and the phase moves on through the
    // target's afterEnd.
    if (imageReceived != imageAnnounced) {
        Violation(name + " ended after " + std::to_string(imageReceived) + " of " +
                  std::to_string(imageAnnounced) + " announced bytes");
    }
    report.Update([&](InstrumentReport& r) { (r.*image->received).ended = true; });
    phase = image->afterEnd;
    Reply(replies, image->end, -1, AckPacket());
}

bool ConversationChecker::HandleFinish(const HostPacket& packet, ReplyChannel& replies) {
    if (phase != Phase::AwaitFinish) {
        Violation("finish command where " + Expected() + " was due");
        Refuse(packet, replies);
        return false;
    }
    CheckPayload("finish command", packet, kFinishPayload);
    phase = Phase::Finished;
    // The instrument has finished before it says so: whoever reads the acknowledgement
    // must already find the update finished on record.
    const bool acknowledges = !replies.FaultDueNext(FaultStep::Finish);
    if (acknowledges) {
        report.Update([](InstrumentReport& r) { r.finished = true; });
    }
    if (!Reply(replies, FaultStep::Finish, -1, AckPacket()).goesOn || !withheld.empty()) {
        // The acknowledgement never got out (the cable closed) or a fault replaced it.
        report.Update([](InstrumentReport& r) { r.finished = false; });
        return false;
    }
    if (!acknowledges) {
        // A fault that only delayed the acknowledgement.
        report.Update([](InstrumentReport& r) { r.finished = true; });
    }
    // Reached only when the finish was in place and its ack reached the host, perhaps delayed but
    // not replaced.
    return true;
}

ReplyOutcome ConversationChecker::Reply(ReplyChannel& replies, FaultStep step, int index,
                                        std::vector<uint8_t> packet) {
    // A withheld reply stays noted until the next sync; a later outcome that withholds nothing
    // does not clear it.
    ReplyOutcome outcome = replies.Reply(step, index, std::move(packet));
    if (!outcome.withheld.empty()) {
        withheld = outcome.withheld;
    }
    return outcome;
}

void ConversationChecker::Refuse(const HostPacket& packet, ReplyChannel& replies) {
    // The refusal names the refused sub-command; the phase stays as it was.
    replies.Send(RefusalPacket(packet.subCommand));
}

void ConversationChecker::Violation(std::string text) {
    if (trace) {
        trace("violation: " + text);
    }
    report.Update([&](InstrumentReport& r) { r.violations.push_back(std::move(text)); });
}

std::string ConversationChecker::Expected() const {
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
            // nextEntry was advanced when the entry went out, so nextEntry - 1 is the entry whose
            // ack is due.
            return "the acknowledgement of version entry " + std::to_string(nextEntry - 1) +
                   " (0x03)";
        case Phase::AwaitEndAck:
            return "the acknowledgement of the list end (0x04)";
        case Phase::AwaitImageStart:
            // Once an image has started since the sync, the start still due is image 1's.
            return transferOpen ? "the start of image 1" : "an image start";
        case Phase::InImage:
            return "a chunk or the end of image " + std::to_string(image->number);
        case Phase::AwaitFinish:
            return "the finish command";
        case Phase::Finished:
            return "nothing (the update is finished)";
    }
    // Reached only for a value outside the enumerators.
    return "?";
}

void ConversationChecker::CheckPayload(const char* what, const HostPacket& packet,
                                       std::span<const uint8_t> want) {
    // The fixed lengths were checked with the header; variable ones are checked here.
    if (packet.payload.size() != want.size()) {
        Violation(std::string(what) + " with a payload of " +
                  std::to_string(packet.payload.size()) + " bytes, not " +
                  std::to_string(want.size()));
        return;
    }
    if (!std::equal(want.begin(), want.end(), packet.payload.begin())) {
        Violation(std::string(what) + " with payload " +
                  Hex(packet.payload.data(), packet.payload.size()) + ", not " +
                  Hex(want.data(), want.size()));
    }
}

}  // namespace klv::sim
