// Reading the host's packets: whole ones, ones cut short, malformed ones skipped by their
// length, and the reasons there is no packet; then the same through the instrument.

#include "tools/sim/packet_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "tests/sim/engine_rig.h"
#include "tests/sim/host_script.h"
#include "tools/sim/host_packet.h"
#include "tools/sim/memory_link.h"

using klv::sim::HostPacket;
using klv::sim::MemoryLink;
using klv::sim::PacketReader;

namespace {

using host::Bytes;
using rig::ViolationCase;
using testing::ElementsAreArray;

// Both values are handed to the PacketReader as its two waits, in milliseconds.
constexpr int kIdleMs = 40;
constexpr int kPacketMs = 40;

// What the line does besides carrying the host's bytes.
enum class Line { Open, Disconnected, Stopped };

struct ReadCase {
    const char* name;
    // Each entry is a separate Write, so DataChunk delivers one packet in four pieces and checks
    // that the reader joins them.
    std::vector<Bytes> sent;  // written by the host, in this order
    Line line;
    // What each call of Next gives, in order.
    std::vector<PacketReader::Outcome> outcomes;
    // There is one entry per call of Next, and an empty string marks a call without a violation.
    std::vector<std::string> violations;  // one per call, empty where there is none
    // The payload-length bytes are left out, so the size query 00 20 02 00 FF FF is expected as 00
    // 20 FF FF.
    Bytes last;                           // the last packet given: command, sub-command and payload
    // These are the lines the reader passes to its trace callback, each one a raw packet as it
    // came from the host.
    std::vector<std::string> trace;
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class Reads : public testing::TestWithParam<ReadCase> {};

TEST_P(Reads, GiveEachPacketOrTheReasonThereIsNone) {
    const ReadCase& c = GetParam();
    MemoryLink link;
    for (const Bytes& bytes : c.sent) {
        // Every byte is written before the reader exists, so the result of each call does not
        // depend on thread timing.
        ASSERT_TRUE(link.host().Write(bytes.data(), static_cast<int>(bytes.size())));
    }
    // The stop flag is already set at the first Next, so StopAsked gives Stopped even though a
    // whole packet is waiting.
    std::atomic<bool> stop{c.line == Line::Stopped};
    if (c.line == Line::Disconnected) {
        // Disconnecting before any read makes the first call find the line closed rather than
        // idle.
        link.Disconnect();
    }
    std::vector<std::string> trace;
    const std::function<void(const std::string&)> traceLine = [&trace](const std::string& line) {
        trace.push_back(line);
    };
    PacketReader reader(link.device(), stop, kIdleMs, kPacketMs, traceLine);

    std::vector<PacketReader::Outcome> outcomes;
    std::vector<std::string> violations;
    HostPacket packet;
    Bytes last;
    // Next is called exactly as many times as outcomes are listed, so an extra listed Idle shows
    // that nothing is left after a packet.
    for (size_t i = 0; i < c.outcomes.size(); ++i) {
        const PacketReader::Result result = reader.Next(packet);
        outcomes.push_back(result.outcome);
        violations.push_back(result.violation);
        if (result.outcome == PacketReader::Outcome::Packet) {
            // The last packet is only overwritten when a call gives one, so it keeps the last
            // packet given and stays empty when none was.
            last = {packet.command, packet.subCommand};
            last.insert(last.end(), packet.payload.begin(), packet.payload.end());
        }
    }
    EXPECT_EQ(outcomes, c.outcomes);
    EXPECT_EQ(violations, c.violations);
    EXPECT_EQ(last, c.last);
    EXPECT_THAT(trace, ElementsAreArray(c.trace));
}

using Outcome = PacketReader::Outcome;

// LongPacketTracedInPart shows a 20-byte sync traced as its first 16 bytes plus a count.
// HeaderCutShort gives Truncated after 2 of 4 header bytes, then Idle. PayloadCutShort names the
// packet it recognised and gives Skipped, not Truncated.
INSTANTIATE_TEST_SUITE_P(
    Line, Reads,
    testing::Values(
        ReadCase{"WholePacket",
                 {host::SizeQuery()},
                 Line::Open,
                 {Outcome::Packet, Outcome::Idle},
                 {"", ""},
                 {0x00, 0x20, 0xFF, 0xFF},
                 {"host   00 20 02 00 FF FF"}},
        ReadCase{"DataChunk",
                 {{0x01}, {0x03, 0x03}, {0x00, 0x0A}, {0x0B, 0x0C}},
                 Line::Open,
                 {Outcome::Packet},
                 {""},
                 {0x01, 0x03, 0x0A, 0x0B, 0x0C},
                 {"host   01 03 03 00 0A 0B 0C"}},
        ReadCase{"LongPacketTracedInPart",
                 {host::Sync()},
                 Line::Open,
                 {Outcome::Packet},
                 {""},
                 Bytes(2 + 16, 0x00),
                 {"host   00 00 10 00 00 00 00 00 00 00 00 00 00 00 00 00 ... (20 bytes)"}},
        ReadCase{"HeaderCutShort",
                 {{0x00, 0x20}},
                 Line::Open,
                 {Outcome::Truncated, Outcome::Idle},
                 {"a packet cut short after 2 of 4 header bytes (00 20)", ""},
                 {},
                 {"host   00 20"}},
        ReadCase{"PayloadCutShort",
                 {{0x00, 0x20, 0x02, 0x00, 0xFF}},
                 Line::Open,
                 {Outcome::Skipped},
                 {"packet-size query cut short: 1 of 2 payload bytes arrived"},
                 {},
                 {"host   00 20 02 00 FF"}},
        // The bytes a malformed header announces are skipped, so the next packet is read
        // whole.
        ReadCase{"MalformedSkippedByItsLength",
                 {{0x02, 0x00, 0x02, 0x00, 0x00, 0x20}, host::SizeQuery()},
                 Line::Open,
                 {Outcome::Skipped, Outcome::Packet},
                 {"malformed header 02 00 02 00", ""},
                 {0x00, 0x20, 0xFF, 0xFF},
                 {"host   02 00 02 00 00 20", "host   00 20 02 00 FF FF"}},
        ReadCase{"NothingArrives", {}, Line::Open, {Outcome::Idle}, {""}, {}, {}},
        ReadCase{"LineClosed", {}, Line::Disconnected, {Outcome::Closed}, {""}, {}, {}},
        ReadCase{
            "StopAsked", {host::SizeQuery()}, Line::Stopped, {Outcome::Stopped}, {""}, {}, {}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- The same rules through the instrument ---------------------------------------------

class MalformedPackets : public testing::TestWithParam<ViolationCase> {};

TEST_P(MalformedPackets, AreFlaggedAndSkipped) {
    // Each case gives a maximum packet size, the host's packets, and the violations the instrument
    // must record for them.
    rig::ExpectViolations(GetParam());
}

// The size query announcing 3 payload bytes and the ack announcing 1 are flagged by their lengths
// alone, since both expect 2. In the last case the size query is read whole but arrives out of
// order, so it is flagged as well.
INSTANTIATE_TEST_SUITE_P(
    Host, MalformedPackets,
    testing::Values(
        ViolationCase{
            "UnknownCommand", 64, {{0x02, 0x00, 0x00, 0x00}}, {"malformed header 02 00 00 00"}},
        ViolationCase{"ListedPairWrongLength",
                      64,
                      {{0x00, 0x20, 0x03, 0x00, 0xFF, 0xFF, 0x00}},
                      {"malformed header 00 20 03 00"}},
        ViolationCase{"AckWrongLength",
                      64,
                      {{0x03, 0x01, 0x01, 0x00, 0x11}},
                      {"malformed header 03 01 01 00"}},
        // 00 00 with length 15 is malformed; its 15 bytes must not be taken as a packet.
        ViolationCase{
            "MalformedHeaderIsSkippedByItsLength",
            64,
            {host::Packet(0x00, 0x00, Bytes(15, 0x00)), host::SizeQuery()},
            {"malformed header 00 00 0F 00", "packet-size query where the sync request was due"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
