#pragma once
// What the instrument holds every host packet to: the packet table, the fixed contents of
// the packets, and the chunk size that a packet size allows. Kept apart from the host's own
// code on purpose, so that the simulated instrument is an independent judge of the host.

#include <array>
#include <cstdint>

namespace klv::sim {

// Every packet starts with this header: command, sub-command and the payload's length,
// little-endian. Nothing follows the payload.
inline constexpr int kHeaderLength = 4;
inline constexpr int kLengthField = 2;  // where the length starts in the header

inline constexpr uint8_t kGroupLink = 0x00;
inline constexpr uint8_t kGroupData = 0x01;
inline constexpr uint8_t kGroupAck = 0x03;

// Sub-commands of the link group.
inline constexpr uint8_t kSyncRequest = 0x00;
inline constexpr uint8_t kSyncReply = 0x01;
inline constexpr uint8_t kIdentifyRequest = 0x10;
inline constexpr uint8_t kIdentifyReply = 0x11;
inline constexpr uint8_t kSizeQuery = 0x20;
inline constexpr uint8_t kSizeReply = 0x21;

// Sub-commands of the data group. The instrument's version entries and the end of its
// list travel in the same pairs as the host's chunks and image ends.
inline constexpr uint8_t kVersionRequest = 0x01;
inline constexpr uint8_t kImageStart = 0x02;
inline constexpr uint8_t kVersionEntry = 0x03;
inline constexpr uint8_t kDataChunk = 0x03;
inline constexpr uint8_t kListEnd = 0x04;
inline constexpr uint8_t kImageEnd = 0x04;
inline constexpr uint8_t kFinish = 0x11;

// Sub-commands of the acknowledgement group.
inline constexpr uint8_t kAck = 0x01;
inline constexpr uint8_t kRefusal = 0x02;  // well formed, but never an acknowledgement

// The fixed payload lengths.
inline constexpr uint16_t kSyncLength = 16;
inline constexpr uint16_t kIdentifyLength = 14;
inline constexpr uint16_t kSizeLength = 2;
inline constexpr uint16_t kAckLength = 2;
inline constexpr uint16_t kImageStartLength = 6;

// Payloads the host sends exactly so. The sync request's is all zero, and so is the
// identify request's after its first byte.
inline constexpr uint8_t kIdentifyRequestFirstByte = 0x20;
inline constexpr std::array<uint8_t, 2> kSizeQueryPayload = {0xFF, 0xFF};
inline constexpr std::array<uint8_t, 2> kVersionRequestPayload = {0x10, 0x00};
inline constexpr std::array<uint8_t, 2> kFinishPayload = {0x8B, 0x00};

// The identify reply opens with the protocol field, then the model id.
inline constexpr std::array<uint8_t, 2> kProtocolField = {0x01, 0x01};
// A version entry's text follows its number, four bytes that the host skips.
inline constexpr int kEntryNumberLength = 4;

// An image start names its image by a target code, then a constant byte, then the
// image's length (4 bytes, little-endian).
inline constexpr int kImageLengthField = 2;  // where the length starts in the payload
inline constexpr uint8_t kTargetImage1 = 0x40;
inline constexpr uint8_t kTargetImage2 = 0x44;
inline constexpr uint8_t kImageStartConstant = 0x04;

// Well formed: the command pair is listed and, where the pair has a fixed payload
// length, the length is exactly that.
bool IsWellFormedHeader(uint8_t command, uint8_t subCommand, uint16_t length);

// The payload of a full data chunk for a packet size: a full chunk packet is never a
// multiple of 64 bytes long. 0 when the packet size leaves no room for any chunk.
int ChunkSizeFor(uint16_t maxPacket);

}  // namespace klv::sim
