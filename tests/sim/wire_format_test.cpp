// The instrument's packets as bytes and as the texts of traces and violations.

#include "tools/sim/wire_format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

// Header writes its two id bytes, then its third argument low byte first, so 0x1234 becomes 0x34
// 0x12; the answers put a length of 2 there and then two payload bytes, zero when AckPacket is
// given no argument.
TEST(WireFormat, BuildsHeadersAndAnswers) {
    EXPECT_EQ(klv::sim::Header(0x01, 0x03, 0x1234), (Bytes{0x01, 0x03, 0x34, 0x12}));
    EXPECT_EQ(klv::sim::AckPacket(), (Bytes{0x03, 0x01, 0x02, 0x00, 0x00, 0x00}));
    EXPECT_EQ(klv::sim::AckPacket(0x01), (Bytes{0x03, 0x01, 0x02, 0x00, 0x01, 0x00}));
    EXPECT_EQ(klv::sim::RefusalPacket(0x03), (Bytes{0x03, 0x02, 0x02, 0x00, 0x03, 0x00}));
}

// StoreLe16 at offset 1 overwrites 0xBE and 0x78 in place, straddling both earlier fields, and
// leaves the size at six.
TEST(WireFormat, LittleEndianFieldsBothWays) {
    Bytes bytes;
    klv::sim::AppendLe16(bytes, 0xBEEF);
    klv::sim::AppendLe32(bytes, 0x12345678);
    EXPECT_EQ(bytes, (Bytes{0xEF, 0xBE, 0x78, 0x56, 0x34, 0x12}));
    EXPECT_EQ(klv::sim::LoadLe16(&bytes[0]), 0xBEEF);
    EXPECT_EQ(klv::sim::LoadLe32(&bytes[2]), 0x12345678u);
    klv::sim::StoreLe16(&bytes[1], 0x0A0B);
    EXPECT_EQ(bytes, (Bytes{0xEF, 0x0B, 0x0A, 0x56, 0x34, 0x12}));
}

// got is computed once, when the suite is instantiated; the test only compares it with want.
struct TextCase {
    std::string got;
    std::string want;
};

class Texts : public testing::TestWithParam<TextCase> {};

TEST_P(Texts, ReadAsTracesAndViolationsShowThem) {
    EXPECT_EQ(GetParam().got, GetParam().want);
}

// Each byte equals its index, so a dump shows which positions it reached.
const Bytes kTwenty = [] {
    Bytes bytes(20);
    for (size_t i = 0; i < bytes.size(); ++i) {
        bytes[i] = static_cast<uint8_t>(i);
    }
    return bytes;
}();

// Hex8 keeps only the low byte (0x1AB gives "0xAB"); unknown pairs are named by their two bytes in
// hex, 03/02 included; TraceLine pads its label to six columns, shows at most 16 bytes, and only
// beyond that adds the total, as at 17.
INSTANTIATE_TEST_SUITE_P(
    Wire, Texts,
    testing::Values(TextCase{klv::sim::Hex(kTwenty.data(), 3), "00 01 02"},
                    TextCase{klv::sim::Hex(kTwenty.data(), 0), ""},
                    TextCase{klv::sim::Hex8(0x1AB), "0xAB"},
                    TextCase{klv::sim::PacketName(0x00, 0x00), "sync request"},
                    TextCase{klv::sim::PacketName(0x00, 0x10), "identify request"},
                    TextCase{klv::sim::PacketName(0x00, 0x20), "packet-size query"},
                    TextCase{klv::sim::PacketName(0x03, 0x01), "acknowledgement"},
                    TextCase{klv::sim::PacketName(0x01, 0x01), "version request"},
                    TextCase{klv::sim::PacketName(0x01, 0x02), "image start"},
                    TextCase{klv::sim::PacketName(0x01, 0x03), "data chunk"},
                    TextCase{klv::sim::PacketName(0x01, 0x04), "image end"},
                    TextCase{klv::sim::PacketName(0x01, 0x11), "finish command"},
                    TextCase{klv::sim::PacketName(0x03, 0x02), "packet 03/02"},
                    TextCase{klv::sim::PacketName(0x00, 0x01), "packet 00/01"},
                    TextCase{klv::sim::TraceLine("host", kTwenty.data(), 4), "host   00 01 02 03"},
                    TextCase{klv::sim::TraceLine("device", kTwenty.data(), 16),
                             "device 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F"},
                    TextCase{
                        klv::sim::TraceLine("device", kTwenty.data(), 17),
                        "device 00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F ... (17 bytes)"}));

}  // namespace
