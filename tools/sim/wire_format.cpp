/*
 * Builds the instrument's reply bytes, reads and writes little-endian fields, and turns bytes and
 * command pairs into the text that traces and violations show. PacketName looks pairs up in a
 * fixed table of the host's packets and falls back to their hex; TraceLine uses Hex for the bytes
 * it shows.
 */
#include "tools/sim/wire_format.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <string_view>

#include "tools/sim/packet_rules.h"

namespace klv::sim {

namespace {

struct PairName {
    uint8_t command;
    uint8_t subCommand;
    const char* name;
};

// The packets the host sends, as violations name them.
constexpr std::array<PairName, 9> kPairNames = {{
    {kGroupLink, kSyncRequest, "sync request"},
    {kGroupLink, kIdentifyRequest, "identify request"},
    {kGroupLink, kSizeQuery, "packet-size query"},
    {kGroupAck, kAck, "acknowledgement"},
    {kGroupData, kVersionRequest, "version request"},
    {kGroupData, kImageStart, "image start"},
    {kGroupData, kDataChunk, "data chunk"},
    {kGroupData, kImageEnd, "image end"},
    {kGroupData, kFinish, "finish command"},
}};

constexpr size_t kTracedBytes = 16;

}  // namespace

std::vector<uint8_t> Header(uint8_t command, uint8_t subCommand, size_t length) {
    std::vector<uint8_t> bytes{command, subCommand};
    // The cast keeps only the low 16 bits, so a length of 70000 is written as 4464 (70 11).
    AppendLe16(bytes, static_cast<uint16_t>(length));
    return bytes;
}

std::vector<uint8_t> AckPacket(uint8_t first) {
    // The packet is header 03 01 02 00, then first and a zero byte: six bytes in all.
    std::vector<uint8_t> bytes = Header(kGroupAck, kAck, kAckLength);
    bytes.push_back(first);
    bytes.push_back(0x00);
    return bytes;
}

std::vector<uint8_t> RefusalPacket(uint8_t first) {
    std::vector<uint8_t> bytes = Header(kGroupAck, kRefusal, kAckLength);
    bytes.push_back(first);
    bytes.push_back(0x00);
    return bytes;
}

void AppendLe16(std::vector<uint8_t>& bytes, uint16_t value) {
    bytes.push_back(static_cast<uint8_t>(value));
    bytes.push_back(static_cast<uint8_t>(value >> 8));
}

void AppendLe32(std::vector<uint8_t>& bytes, uint32_t value) {
    // The low byte goes first, so 0x12345678 goes out as 78 56 34 12.
    for (int shift = 0; shift < 32; shift += 8) {
        bytes.push_back(static_cast<uint8_t>(value >> shift));
    }
}

void StoreLe16(uint8_t* bytes, uint16_t value) {
    bytes[0] = static_cast<uint8_t>(value);
    bytes[1] = static_cast<uint8_t>(value >> 8);
}

uint16_t LoadLe16(const uint8_t* bytes) {
    // The bytes are promoted to int before the shift, so bytes 34 12 give 0x1234.
    return static_cast<uint16_t>(bytes[0] | (bytes[1] << 8));
}

uint32_t LoadLe32(const uint8_t* bytes) {
    return static_cast<uint32_t>(bytes[0]) | (static_cast<uint32_t>(bytes[1]) << 8) |
           (static_cast<uint32_t>(bytes[2]) << 16) | (static_cast<uint32_t>(bytes[3]) << 24);
}

std::string Hex(const uint8_t* bytes, size_t count) {
    std::string text;
    char buffer[4];
    for (size_t i = 0; i < count; ++i) {
        // Four bytes hold a space, two hex digits and the terminator.
        std::snprintf(buffer, sizeof buffer, i == 0 ? "%02X" : " %02X", bytes[i]);
        text += buffer;
    }
    return text;
}

std::string Hex8(unsigned value) {
    char buffer[8];
    // Only the low byte is shown, so 0x1FF gives "0xFF".
    std::snprintf(buffer, sizeof buffer, "0x%02X", value & 0xFFu);
    return buffer;
}

std::string PacketName(uint8_t command, uint8_t subCommand) {
    for (const PairName& pair : kPairNames) {
        if (pair.command == command && pair.subCommand == subCommand) {
            return pair.name;
        }
    }
    // An unnamed pair shows both bytes in hex: command 2 with sub-command 0 gives "packet 02/00".
    return "packet " + Hex(&command, 1) + "/" + Hex(&subCommand, 1);
}

std::string TraceLine(const char* who, const uint8_t* bytes, size_t count) {
    // "host" and "device" start their bytes in the same column.
    const std::string_view name(who);
    // Names under six characters get three spaces and others get one, so "host" and "device" both
    // reach column 7.
    std::string line = std::string(name) + std::string(name.size() < 6 ? 3 : 1, ' ') +
                       Hex(bytes, std::min(count, kTracedBytes));
    if (count > kTracedBytes) {
        line += " ... (" + std::to_string(count) + " bytes)";
    }
    return line;
}

}  // namespace klv::sim
