#include "tools/sim/packet_rules.h"

namespace klv::sim {

namespace {
constexpr int kAnyLength = -1;
constexpr int kNotListed = -2;

// A full chunk packet is never a multiple of 64 bytes long: where the packet size is one,
// the chunk leaves four bytes of it unused.
constexpr int kAvoidedMultiple = 64;
constexpr int kUnusedAtAMultiple = 4;

int RequiredLength(uint8_t command, uint8_t subCommand) {
    switch (command) {
        case kGroupLink:
            switch (subCommand) {
                case kSyncRequest:
                case kSyncReply:
                    return kSyncLength;
                case kIdentifyRequest:
                case kIdentifyReply:
                    return kIdentifyLength;
                case kSizeQuery:
                case kSizeReply:
                    return kSizeLength;
                case 0x30:  // listed, but used by neither side
                case 0x31:
                    return 0;
                default:
                    return kNotListed;
            }
        case kGroupData:
            switch (subCommand) {
                case kVersionRequest:
                case kImageStart:
                case kDataChunk:
                case kImageEnd:
                case kFinish:
                case 0x05:  // listed, but used by neither side
                case 0x10:
                case 0x12:
                    return kAnyLength;
                default:
                    return kNotListed;
            }
        case kGroupAck:
            switch (subCommand) {
                case kAck:
                case kRefusal:
                case 0xFE:  // another refusal
                    return kAckLength;
                default:
                    return kNotListed;
            }
        default:
            return kNotListed;
    }
}
}  // namespace

bool IsWellFormedHeader(uint8_t command, uint8_t subCommand, uint16_t length) {
    const int required = RequiredLength(command, subCommand);
    if (required == kNotListed) {
        return false;
    }
    return required == kAnyLength || required == length;
}

int ChunkSizeFor(uint16_t maxPacket) {
    if (maxPacket <= kHeaderLength) {
        return 0;
    }
    const int payload = maxPacket - kHeaderLength;
    return maxPacket % kAvoidedMultiple == 0 ? payload - kUnusedAtAMultiple : payload;
}

}  // namespace klv::sim
