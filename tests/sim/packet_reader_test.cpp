// Reading the host's packets through the instrument: malformed ones flagged and skipped by
// their length.

#include "tools/sim/packet_reader.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim/engine_rig.h"
#include "tests/sim/host_script.h"

namespace {

using host::Bytes;
using rig::ViolationCase;

class MalformedPackets : public testing::TestWithParam<ViolationCase> {};

TEST_P(MalformedPackets, AreFlaggedAndSkipped) {
    rig::ExpectViolations(GetParam());
}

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
