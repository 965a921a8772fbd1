#pragma once
// The simulated instrument's packets as bytes and as text: building its replies, reading
// the host's fields, and the hex and packet names that traces and violations show.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace klv::sim {

// A header for a payload of length bytes.
std::vector<uint8_t> Header(uint8_t command, uint8_t subCommand, size_t length);
// An acknowledgement whose payload opens with first (the instrument's sets it to 0x00, or
// to 0x01 for the version request's).
std::vector<uint8_t> AckPacket(uint8_t first = 0x00);
// A well-formed answer that is no acknowledgement, its payload opening with first.
std::vector<uint8_t> RefusalPacket(uint8_t first);

void AppendLe16(std::vector<uint8_t>& bytes, uint16_t value);
void AppendLe32(std::vector<uint8_t>& bytes, uint32_t value);
void StoreLe16(uint8_t* bytes, uint16_t value);
uint16_t LoadLe16(const uint8_t* bytes);
uint32_t LoadLe32(const uint8_t* bytes);

// "00 1F A0": upper-case hex, one space between bytes.
std::string Hex(const uint8_t* bytes, size_t count);
// "0x1F": one byte.
std::string Hex8(unsigned value);
// "sync request", "data chunk", ... or "packet 02/00" for a pair without a name.
std::string PacketName(uint8_t command, uint8_t subCommand);
// A trace line for bytes on the line: who sent them, the first 16 bytes, and the count when
// there are more.
std::string TraceLine(const char* who, const uint8_t* bytes, size_t count);

}  // namespace klv::sim
