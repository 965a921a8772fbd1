#include "tools/sim/faulted_reply.h"

#include <algorithm>
#include <array>
#include <utility>

#include "tools/sim/fault_names.h"
#include "tools/sim/packet_rules.h"
#include "tools/sim/wire_format.h"

namespace klv::sim {

namespace {

// A command outside the packet table, for a reply of the data group whose length is free.
constexpr uint8_t kUnlistedCommand = 0x02;

// The changed payloads.
constexpr uint8_t kNonZeroSyncByte = 0x01;
constexpr uint16_t kChangedPacketSize = 4;  // too small for any chunk
constexpr uint8_t kChangedProtocolByte = 0x02;
constexpr uint16_t kChangedEntryLength = 2;  // shorter than the entry's number
constexpr std::array<uint8_t, 2> kIgnoredPayload = {0xFF, 0xFF};

// The first byte of a payload.
constexpr size_t kPayload = kHeaderLength;

// Changes the reply's payload. Where the host must not carry on with the changed reply,
// withheld says what it did not get.
void Change(FaultStep step, const std::string& what, std::vector<uint8_t>& packet,
            std::string& withheld) {
    switch (step) {
        case FaultStep::Sync:
            packet[kPayload] = kNonZeroSyncByte;
            withheld = what + " (with a non-zero byte)";
            return;
        case FaultStep::Size:
            StoreLe16(&packet[kPayload], kChangedPacketSize);
            return;
        case FaultStep::Identify:
            packet[kPayload + 1] = kChangedProtocolByte;
            withheld = what + " (with protocol field 01 02)";
            return;
        case FaultStep::VersionEntry:
            packet.resize(kHeaderLength + kChangedEntryLength);
            StoreLe16(&packet[kLengthField], kChangedEntryLength);
            return;
        case FaultStep::ListEnd:
            packet = Header(kGroupData, kListEnd, kIgnoredPayload.size());
            packet.insert(packet.end(), kIgnoredPayload.begin(), kIgnoredPayload.end());
            return;
        default:
            // An acknowledgement.
            std::copy(kIgnoredPayload.begin(), kIgnoredPayload.end(), packet.begin() + kPayload);
            return;
    }
}

}  // namespace

FaultedReply ApplyFault(const Fault& fault, std::vector<uint8_t> reply) {
    std::string what(FaultStepDescription(fault.step));
    if (FaultStepHasIndex(fault.step)) {
        what += ' ';
        what += std::to_string(fault.index);
    }
    FaultedReply faulted;
    switch (fault.kind) {
        case FaultKind::NoReply:
            faulted.action = FaultedReply::Action::Withhold;
            faulted.withheld = what + " (withheld)";
            return faulted;
        case FaultKind::MalformedHeader:
            if (reply[0] == kGroupData) {
                reply[0] = kUnlistedCommand;  // variable length: only the pair can be wrong
            } else {
                reply.push_back(0x00);  // one byte more than the pair's fixed length
                reply[kLengthField] = static_cast<uint8_t>(reply.size() - kHeaderLength);
            }
            faulted.bytes = std::move(reply);
            faulted.withheld = what + " (sent with a malformed header)";
            return faulted;
        case FaultKind::UnexpectedReply:
            faulted.bytes = RefusalPacket(0x00);
            faulted.withheld = what + " (replaced by 03 02)";
            return faulted;
        case FaultKind::ChangedPayload:
            Change(fault.step, what, reply, faulted.withheld);
            faulted.bytes = std::move(reply);
            return faulted;
        case FaultKind::DeviceGone:
            faulted.action = FaultedReply::Action::Vanish;
            return faulted;
        case FaultKind::Delay:
            faulted.action = FaultedReply::Action::Delay;
            faulted.bytes = std::move(reply);
            return faulted;
    }
    faulted.bytes = std::move(reply);
    return faulted;
}

}  // namespace klv::sim
