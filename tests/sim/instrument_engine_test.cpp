// The simulated instrument as a whole: a correct host's update answered byte for byte and
// its images reassembled, the run's end, and the images compared with a package.

#include "tools/sim/instrument_engine.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/sim/engine_rig.h"
#include "tests/sim/host_script.h"

using klv::sim::EngineEnd;
using klv::sim::InstrumentConfig;
using klv::sim::InstrumentReport;

namespace {

using host::Bytes;
using host::Chunk;
using host::ImageStart;
using rig::Concat;
using rig::Config;
using rig::Connected;
using rig::EngineRig;
using rig::MakePackage;
using testing::IsEmpty;

// --- The whole update, replies checked byte for byte --------------------------------

struct UpdateCase {
    // Each case gives the sizes and version list of one simulated instrument, and the sizes of the
    // two images that a correct host sends to it.
    const char* name;
    // This value is handed to Config, and GoodConversation cuts each image from it. With 65535,
    // which is not a multiple of 64, chunks hold 65531 bytes: image 1 fills exactly one chunk, and
    // image 2 takes one full chunk and one of 4469.
    uint16_t maxPacket;
    std::vector<std::string> versions;
    // This is the payload of the instrument's list-end packet, which GoodConversation expects byte
    // for byte.
    Bytes listEndPayload;
    // A size of zero makes GoodConversation leave out the whole image-2 exchange, so no image-2
    // start is sent.
    size_t image2Size;
    size_t image1Size;
};

void PrintTo(const UpdateCase& c, std::ostream* os) {
    *os << c.name;
}

class FullUpdate : public testing::TestWithParam<UpdateCase> {};

TEST_P(FullUpdate, AnswersEveryPacketAndReassemblesTheImages) {
    const UpdateCase& c = GetParam();
    InstrumentConfig config = Config(c.maxPacket, c.versions);
    config.listEndPayload = c.listEndPayload;
    // Different seeds give the two images different bytes, so bytes that land in the wrong image
    // would fail the comparison.
    const Bytes image2 = host::Pattern(c.image2Size, 3);
    const Bytes image1 = host::Pattern(c.image1Size, 11);

    EngineRig rig(config);
    // Play is given no stop step, so it also fails if the conversation runs out before every reply
    // has been checked.
    host::Play(rig.side, host::GoodConversation(config, image2, image1));
    // Join stops the engine and waits for its thread, so the report below is read only after the
    // run is over.
    rig.run.Join();

    const InstrumentReport report = rig.engine.Report();
    EXPECT_THAT(report.violations, IsEmpty());
    EXPECT_EQ(report.image2.bytes, image2);
    EXPECT_EQ(report.image1.bytes, image1);
    EXPECT_TRUE(report.image1.ended);
    // Image 2 counts as ended only when the host sent it, which happens only when the image is not
    // empty.
    EXPECT_EQ(report.image2.ended, !image2.empty());
    EXPECT_TRUE(report.finished);
    EXPECT_TRUE(rig.engine.ImagesMatch(*MakePackage(image2, image1)));
}

INSTANTIATE_TEST_SUITE_P(
    Sizes, FullUpdate,
    testing::Values(
        // 64 is a multiple of 64: chunks of 56. 100 is not: chunks of 96.
        UpdateCase{"Packet64", 64, {"V1.00"}, {}, 120, 200},
        UpdateCase{"Packet100ExactMultiple", 100, {"A", "V1.00", "B"}, {}, 96, 192},
        UpdateCase{"SmallestPacket", 5, {"V1.00"}, {}, 3, 4},
        UpdateCase{"NoVersionsEndWithPayload", 1024, {}, {0xAA, 0xBB}, 0, 3000},
        UpdateCase{"LargestPacket", 65535, {"V1.00"}, {}, 70000, 65531}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentEngine, StopsAfterFinishWhenAsked) {
    InstrumentConfig config = Config(64);
    config.stopAfterFinish = true;
    EngineRig rig(config);
    host::Play(rig.side, host::GoodConversation(config, {}, host::Pattern(10, 1)));
    // WaitForEnd joins without calling Stop, so the Finished end must come from the engine itself.
    rig.run.WaitForEnd();
    EXPECT_EQ(rig.engine.Report().end, EngineEnd::Finished);
}

// --- Comparing with a package ----------------------------------------------------------

struct MatchCase {
    const char* name;
    // An empty image 2 on the package side means the package has none, and the match holds only
    // when none was sent either.
    Bytes sent2, sent1;        // sent by the host; empty image 2: none sent
    Bytes package2, package1;  // in the package
    bool match;
};

void PrintTo(const MatchCase& c, std::ostream* os) {
    *os << c.name;
}

class ImagesMatch : public testing::TestWithParam<MatchCase> {};

TEST_P(ImagesMatch, ComparesWithThePackage) {
    const MatchCase& c = GetParam();
    InstrumentConfig config = Config(64);
    EngineRig rig(config);
    host::Play(rig.side, host::GoodConversation(config, c.sent2, c.sent1));
    rig.run.Join();
    EXPECT_EQ(rig.engine.ImagesMatch(*MakePackage(c.package2, c.package1)), c.match);
}

INSTANTIATE_TEST_SUITE_P(
    Package, ImagesMatch,
    testing::Values(MatchCase{"Both", {1, 2}, {3, 4}, {1, 2}, {3, 4}, true},
                    MatchCase{"NoImage2Either", {}, {3, 4}, {}, {3, 4}, true},
                    MatchCase{"Image2SentButNotInPackage", {1, 2}, {3, 4}, {}, {3, 4}, false},
                    MatchCase{"Image2Missing", {}, {3, 4}, {1, 2}, {3, 4}, false},
                    MatchCase{"Image1Differs", {1, 2}, {3, 5}, {1, 2}, {3, 4}, false},
                    MatchCase{"Image1Shorter", {1, 2}, {3}, {1, 2}, {3, 4}, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(InstrumentEngine, ImageNotEndedDoesNotMatch) {
    EngineRig rig(Config(64));
    // The start announces 2 bytes and one chunk carries them, but no image end follows. Settle
    // waits until the engine has handled both packets, so Join cannot stop it before the chunk is
    // taken.
    rig.side.Send(Concat(Connected(), {ImageStart(0x40, 2), Chunk(Bytes{3, 4})}));
    rig.side.Settle(rig.engine);
    rig.run.Join();
    // The bytes equal the package, yet the unended image must not match.
    EXPECT_FALSE(rig.engine.ImagesMatch(*MakePackage({}, {3, 4})));
}

}  // namespace
