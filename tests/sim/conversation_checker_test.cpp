// The conversation checker through the instrument: every packet held to what is due where
// the host stands, the images on record, and a host that starts over.

#include "tools/sim/conversation_checker.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "tests/sim/engine_rig.h"
#include "tests/sim/host_script.h"

using klv::sim::ByteStream;
using klv::sim::FaultKind;
using klv::sim::FaultStep;
using klv::sim::InstrumentConfig;
using klv::sim::InstrumentEngine;
using klv::sim::InstrumentReport;

namespace {

using host::Bytes;
using host::Chunk;
using host::ImageEnd;
using host::ImageStart;
using rig::At;
using rig::Concat;
using rig::Config;
using rig::Connected;
using rig::EngineRig;
using rig::MakePackage;
using rig::ViolationCase;
using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// --- What the instrument holds the host to -----------------------------------------

class Violations : public testing::TestWithParam<ViolationCase> {};

// Each case gets a fresh engine with its own packet size and faults. rig::ExpectViolations sends
// every packet, waits until the engine has handled them all, and requires the report's violations
// to match the expected texts one for one and in order, each by substring. An extra or a missing
// violation fails the case too.
TEST_P(Violations, AreFlaggedInOrder) {
    rig::ExpectViolations(GetParam());
}

// The expected texts put the largest chunk 8 bytes below the packet size: 56 at 64 and 120 at 128,
// so chunks of 57 and 124 bytes are too long. At 1024 a 40-byte chunk is far from full, so it is
// only allowed as the last chunk. Announcing 120 bytes and ending after two full 56-byte chunks
// leaves 112 of 120. At packet size 4 no room is left for a chunk. Each test is named after its
// case.
INSTANTIATE_TEST_SUITE_P(
    Host, Violations,
    testing::Values(
        ViolationCase{"ChunkTooLong",
                      64,
                      Concat(Connected(), {ImageStart(0x44, 57), Chunk(57)}),
                      {"image 2 chunk 0 carries 57 bytes, more than the 56"}},
        ViolationCase{"ChunkFillingAMultipleOf64",
                      128,
                      Concat(Connected(), {ImageStart(0x40, 124), Chunk(124)}),
                      {"more than the 120"}},
        ViolationCase{
            "ShortChunkInTheMiddle",
            1024,
            Concat(Connected(), {ImageStart(0x40, 100), Chunk(40), Chunk(60), ImageEnd()}),
            {"image 1 chunk 0 carries 40 bytes, but only the last chunk"}},
        ViolationCase{"EmptyChunk",
                      64,
                      Concat(Connected(), {ImageStart(0x40, 56), Chunk(56), Chunk(0), ImageEnd()}),
                      {"image 1 chunk 1 is empty"}},
        ViolationCase{"ChunkBeyondTheLength",
                      64,
                      Concat(Connected(), {ImageStart(0x40, 10), Chunk(10), Chunk(5)}),
                      {"image 1 chunk 1 runs beyond the announced 10 bytes"}},
        ViolationCase{
            "LengthFieldTooLarge",
            64,
            Concat(Connected(), {ImageStart(0x44, 120), Chunk(56), Chunk(56), ImageEnd()}),
            {"image 2 ended after 112 of 120 announced bytes"}},
        ViolationCase{
            "Image1BeforeImage2",
            64,
            Concat(Connected(), {ImageStart(0x40, 5), Chunk(5), ImageEnd(), ImageStart(0x44, 5)}),
            {"image 2 (0x44) started after image 1 (0x40)"}},
        ViolationCase{"UnknownTarget",
                      64,
                      Concat(Connected(), {ImageStart(0x41, 5)}),
                      {"unknown target code 0x41"}},
        ViolationCase{"ConstantByte",
                      64,
                      Concat(Connected(), {ImageStart(0x44, 5, 0x05)}),
                      {"is 0x05, not the constant 04"}},
        ViolationCase{"EmptyImageAnnounced",
                      64,
                      Concat(Connected(), {ImageStart(0x44, 0)}),
                      {"announces an empty image"}},
        ViolationCase{"ImageWithNoRoomForAChunk",
                      4,
                      Concat(Connected(), {ImageStart(0x40, 5)}),
                      {"packet size 4 leaves no room"}},
        ViolationCase{"ChunkBeforeStart",
                      64,
                      Concat(Connected(), {Chunk(5)}),
                      {"data chunk where an image start was due"}},
        ViolationCase{
            "EndWithPayload",
            64,
            Concat(Connected(), {ImageStart(0x40, 5), Chunk(5), host::Packet(0x01, 0x04, {0})}),
            {"image 1 end carries a payload of 1 bytes"}},
        ViolationCase{
            "FinishWithoutImage1",
            64,
            Concat(Connected(), {ImageStart(0x44, 5), Chunk(5), ImageEnd(), host::Finish()}),
            {"finish command where the start of image 1 was due"}},
        ViolationCase{"FinishPayload",
                      64,
                      Concat(Connected(), {ImageStart(0x40, 5),
                                           Chunk(5),
                                           ImageEnd(),
                                           {0x01, 0x11, 0x02, 0x00, 0x8B, 0x01}}),
                      {"finish command with payload 8B 01, not 8B 00"}},
        ViolationCase{"AckOfTheWrongSubCommand",
                      64,
                      {host::Sync(), host::SizeQuery(), host::Identify(), host::Ack(0x03)},
                      {"sub-command 0x03 where the acknowledgement of the identify reply (0x11)"}},
        ViolationCase{"EntryAckedAsTheEnd",
                      64,
                      {host::Sync(), host::SizeQuery(), host::Identify(), host::Ack(0x11),
                       host::VersionRequest(), host::Ack(0x04), host::Ack(0x04)},
                      {"sub-command 0x04 where the acknowledgement of version entry 0 (0x03)"}},
        ViolationCase{"AckSecondByte",
                      64,
                      {host::Sync(),
                       host::SizeQuery(),
                       host::Identify(),
                       {0x03, 0x01, 0x02, 0x00, 0x11, 0x01}},
                      {"second byte 0x01, not 00"}},
        ViolationCase{"NoIdentifyAck",
                      64,
                      {host::Sync(), host::SizeQuery(), host::Identify(), host::VersionRequest()},
                      {"version request where the acknowledgement of the identify reply"}},
        ViolationCase{"IdentifyBeforeSize",
                      64,
                      {host::Sync(), host::Identify()},
                      {"identify request where the packet-size query was due"}},
        ViolationCase{"SyncPayload",
                      64,
                      {host::Packet(0x00, 0x00, {0, 0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0})},
                      {"sync request with payload 00 00 00 01"}},
        ViolationCase{"SizeQueryPayload",
                      64,
                      {host::Sync(), {0x00, 0x20, 0x02, 0x00, 0xFF, 0x00}},
                      {"packet-size query with payload FF 00, not FF FF"}},
        ViolationCase{"IdentifyPayload",
                      64,
                      {host::Sync(), host::SizeQuery(), host::Packet(0x00, 0x10, Bytes(14, 0))},
                      {"identify request with payload 00 00"}},
        ViolationCase{"VersionRequestPayload",
                      64,
                      {host::Sync(), host::SizeQuery(), host::Identify(), host::Ack(0x11),
                       host::Packet(0x01, 0x01, {0x10})},
                      {"version request with a payload of 1 bytes, not 2"}},
        ViolationCase{"ReplyPairFromTheHost",
                      64,
                      {{0x03, 0x02, 0x02, 0x00, 0x00, 0x00}},
                      {"unexpected packet 03/02"}},
        ViolationCase{
            "UnusedDataCommand", 64, {host::Packet(0x01, 0x05, {})}, {"unexpected packet 01/05"}},
        // A host that ignores a refused reply and carries on is at fault.
        ViolationCase{
            "HostThatGoesOnAfterARefusal",
            64,
            Concat(Connected(), {ImageStart(0x40, 112), Chunk(56), Chunk(56), ImageEnd()}),
            {"data chunk after the acknowledgement of image 1's chunk 0 "
             "(replaced by 03 02); the host should have given up",
             "image end after"},
            {At(FaultStep::Image1Chunk, 0, FaultKind::UnexpectedReply)}}),
    [](const auto& info) { return std::string(info.param.name); });

// The host is held to the packet size it was told, also when a fault changed it.
TEST(ConversationChecker, PacketSizeOfFourLeavesNoRoomForAnImage) {
    // The engine is built for 1024-byte packets, but the size fault changes the reply the host
    // gets. The checker must go by the size the host was told.
    InstrumentConfig config = Config(1024);
    config.faults = {At(FaultStep::Size, 0, FaultKind::ChangedPayload)};
    EngineRig rig(config);
    rig.side.Send(host::Sync());
    rig.side.Send(host::SizeQuery());
    // Reads and drops the 20-byte sync reply, so the next read starts at the size reply.
    rig.side.Receive(20);
    // The changed size reply announces 4, as in the ChangedSizeIsFour case of the faulted-reply
    // tests.
    EXPECT_EQ(rig.side.Receive(6), (Bytes{0x00, 0x21, 0x02, 0x00, 0x04, 0x00}));
    // The rest of a correct connection follows, then the start of a 5-byte image that cannot be
    // carried at packet size 4.
    rig.side.Send(std::vector<Bytes>{host::Identify(), host::Ack(0x11), host::VersionRequest(),
                                     host::Ack(0x03), host::Ack(0x04), ImageStart(0x40, 5)});
    // Settle waits until the engine has handled every packet sent, so the report is read only
    // after the image start has been judged.
    rig.side.Settle(rig.engine);
    rig.run.Join();
    // Exactly one violation, the image start itself: nothing in the connection before it may be
    // flagged.
    EXPECT_THAT(rig.engine.Report().violations,
                ElementsAre(HasSubstr("packet size 4 leaves no room")));
}

// --- Starting over -------------------------------------------------------------------

TEST(ConversationChecker, SyncStartsOverAfterAnAbortedTransfer) {
    // 64-byte packets give 56-byte chunks, so 100 bytes of image 2 need two chunks (56 and 44).
    // The abandoned attempt stops after the first of them.
    InstrumentConfig config = Config(64);
    const Bytes image2 = host::Pattern(100, 4);
    const Bytes image1 = host::Pattern(70, 5);
    EngineRig rig(config);
    // Half of image 2, then the host gives up and connects again.
    rig.side.Send(Concat(Connected(), {ImageStart(0x44, 100), Chunk(56)}));
    // The engine must have taken in the half transfer before the host starts over, so the new sync
    // arrives with an image still in progress.
    rig.side.Settle(rig.engine);
    rig.link.host().Discard();  // as the host purges before it starts over
    // The whole correct conversation is replayed from its sync, with image 2 and image 1 sent
    // afresh.
    host::Play(rig.side, host::GoodConversation(config, image2, image1));
    rig.run.Join();
    const InstrumentReport report = rig.engine.Report();
    EXPECT_THAT(report.violations, IsEmpty());
    // One sync for the abandoned attempt and one for the replay.
    EXPECT_EQ(report.syncs, 2);
    // MakePackage takes image 2 first. The images on record must be the full images of the replay.
    EXPECT_TRUE(rig.engine.ImagesMatch(*MakePackage(image2, image1)));
}

TEST(ConversationChecker, CompletedUpdateStaysOnRecordAcrossAReconnection) {
    InstrumentConfig config = Config(64);
    const Bytes image1 = host::Pattern(70, 5);
    EngineRig rig(config);
    // An empty image 2 is passed, so the conversation carries image 1 only, as the package checked
    // below also shows.
    host::Play(rig.side, host::GoodConversation(config, {}, image1));
    // A new connection after the finish must clear neither the finished flag nor the images on
    // record.
    rig.side.Send(Connected());
    // Settle before Join, so that the reconnection has been handled before the report is read.
    rig.side.Settle(rig.engine);
    rig.run.Join();
    EXPECT_TRUE(rig.engine.Report().finished);
    EXPECT_TRUE(rig.engine.ImagesMatch(*MakePackage({}, image1)));
}

// The instrument's side of the cable, noting what the engine's record says at the
// moment the finish acknowledgement is written.
class FinishWatch final : public ByteStream {
  public:
    // Wraps the device end of the cable. Every read and write passes through to it unchanged.
    FinishWatch(ByteStream& inner, const InstrumentEngine& engine) : inner(inner), engine(engine) {}
    // Everything read is kept, and the check compares the tail of all bytes received so far. This
    // finds the finish packet even when it arrives split over several reads.
    int Read(uint8_t* buffer, int count, int timeoutMs) override {
        const int n = inner.Read(buffer, count, timeoutMs);
        const Bytes finish = host::Finish();
        for (int i = 0; i < n; ++i) {
            received.push_back(buffer[i]);
        }
        // The n > 0 condition stops an empty read from matching the same tail a second time after
        // finishRead was cleared. Without it, a later write would be taken as another
        // acknowledgement.
        if (n > 0 && received.size() >= finish.size() &&
            std::equal(finish.begin(), finish.end(), received.end() - finish.size())) {
            finishRead = true;
        }
        return n;
    }
    bool Write(const uint8_t* data, int count) override {
        // The first write after the finish was read counts as its acknowledgement. Clearing
        // finishRead keeps later writes from overwriting the record taken at that moment.
        if (finishRead) {
            // Report() is called inside the engine's own write, so it shows the record at the
            // moment the acknowledgement goes out, before any later step.
            finishedWhenAcknowledged = engine.Report().finished;
            finishRead = false;
            acknowledged = true;
        }
        return inner.Write(data, count);
    }
    // Public, so the test can read these after the engine thread has been joined.
    bool finishRead = false;
    bool acknowledged = false;
    bool finishedWhenAcknowledged = false;

  private:
    ByteStream& inner;
    const InstrumentEngine& engine;
    Bytes received;
};

// The rig is built by hand because the watch must sit between the engine and the device end of the
// cable.
TEST(ConversationChecker, TheUpdateIsFinishedOnRecordBeforeTheFinishIsAcknowledged) {
    InstrumentConfig config = Config(64);
    const Bytes image1 = host::Pattern(70, 5);
    klv::sim::MemoryLink link;
    InstrumentEngine engine(config);
    FinishWatch watch(link.device(), engine);
    host::EngineThread run(engine, watch);
    host::Side side(link.host());
    host::Play(side, host::GoodConversation(config, {}, image1));
    run.Join();
    // Fatal, because finishedWhenAcknowledged means nothing if no acknowledgement was ever
    // written.
    ASSERT_TRUE(watch.acknowledged);
    EXPECT_TRUE(watch.finishedWhenAcknowledged);
    // The flag must also still be set after the run, not only at the moment of the
    // acknowledgement.
    EXPECT_TRUE(engine.Report().finished);
}

}  // namespace
