// The faults asked for: which strikes when, each once, and what the host sees of each
// through the instrument.

#include "tools/sim/fault_plan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/sim/engine_rig.h"
#include "tests/sim/host_script.h"

using klv::sim::EngineEnd;
using klv::sim::Fault;
using klv::sim::FaultKind;
using klv::sim::FaultPlan;
using klv::sim::FaultStep;
using klv::sim::InstrumentConfig;
using klv::sim::InstrumentEngine;
using klv::sim::InstrumentReport;
using klv::sim::MemoryLink;

namespace {

using host::Bytes;
using rig::At;
using rig::Config;
using rig::EngineRig;
using testing::ElementsAre;
using testing::IsEmpty;

// --- When a fault strikes --------------------------------------------------------------

// One call on the plan and what it must give.
struct PlanCall {
    // Reach, Strike and DueNext are the plan's three calls. The calls of a case run in order on
    // one plan, so what one call does carries over to the next.
    enum class Op { Reach, Strike, DueNext } op;
    FaultStep step;
    int index;   // for Strike
    int result;  // Reach: the index; Strike: which fault of the case struck, -1 none;
                 // DueNext: 1 or 0
};

// The faults to build the plan from, and the calls to make on it with what each must give.
struct PlanCase {
    const char* name;
    std::vector<Fault> faults;
    std::vector<PlanCall> calls;
};

// Lets gtest print a case by its name alone.
void PrintTo(const PlanCase& c, std::ostream* os) {
    *os << c.name;
}

class Plan : public testing::TestWithParam<PlanCase> {};

TEST_P(Plan, StrikesEachFaultOnceAtItsStepAndIndex) {
    const PlanCase& c = GetParam();
    // One plan for the whole case, since Reach counts and struck faults carry over from call to
    // call.
    FaultPlan plan(c.faults);
    for (size_t i = 0; i < c.calls.size(); ++i) {
        const PlanCall& call = c.calls[i];
        // A failure names the call by its position in the case.
        SCOPED_TRACE("call " + std::to_string(i));
        switch (call.op) {
            case PlanCall::Op::Reach:
                EXPECT_EQ(plan.Reach(call.step), call.result);
                break;
            case PlanCall::Op::DueNext:
                // DueNext is compared with true when result is 1 and with false when it is 0.
                EXPECT_EQ(plan.DueNext(call.step), call.result == 1);
                break;
            case PlanCall::Op::Strike: {
                const auto fault = plan.Strike(call.step, call.index);
                // Fatal, so the fault is read only when one was expected.
                ASSERT_EQ(fault.has_value(), call.result >= 0);
                if (fault) {
                    // result indexes the case's own fault list, so two equal faults are told apart
                    // by their order.
                    const Fault& want = c.faults[static_cast<size_t>(call.result)];
                    EXPECT_EQ(fault->step, want.step);
                    EXPECT_EQ(fault->index, want.index);
                    EXPECT_EQ(fault->kind, want.kind);
                    EXPECT_EQ(fault->delayMs, want.delayMs);
                }
                break;
            }
        }
    }
}

using Op = PlanCall::Op;

// Reach returns how many times a step was reached before, counted per step: Sync gives 0 and 1,
// then Size 0, then Sync 2. A fault at Sync index 1 is spared at 0. DueNext turns true once Reach
// has returned 0 and false again after the strike. Asking DueNext twice does not use the fault up.
// Two equal faults strike once each, and of two faults at one step and index, the first listed
// strikes first.
INSTANTIATE_TEST_SUITE_P(
    Faults, Plan,
    testing::Values(
        PlanCase{"EachStrikesOnce",
                 {At(FaultStep::Sync, 0, FaultKind::NoReply)},
                 {{Op::Strike, FaultStep::Sync, 0, 0}, {Op::Strike, FaultStep::Sync, 0, -1}}},
        PlanCase{"ReachCountsEachStepApart",
                 {},
                 {{Op::Reach, FaultStep::Sync, 0, 0},
                  {Op::Reach, FaultStep::Sync, 0, 1},
                  {Op::Reach, FaultStep::Size, 0, 0},
                  {Op::Reach, FaultStep::Sync, 0, 2}}},
        PlanCase{"SparesTheTimesBeforeItsIndex",
                 {At(FaultStep::Sync, 1, FaultKind::UnexpectedReply)},
                 {{Op::DueNext, FaultStep::Sync, 0, 0},
                  {Op::Reach, FaultStep::Sync, 0, 0},
                  {Op::Strike, FaultStep::Sync, 0, -1},
                  {Op::DueNext, FaultStep::Sync, 0, 1},
                  {Op::Reach, FaultStep::Sync, 0, 1},
                  {Op::Strike, FaultStep::Sync, 1, 0},
                  {Op::DueNext, FaultStep::Sync, 0, 0}}},
        PlanCase{"DueNextSpendsNothing",
                 {At(FaultStep::Finish, 0, FaultKind::Delay, 800)},
                 {{Op::DueNext, FaultStep::Finish, 0, 1},
                  {Op::DueNext, FaultStep::Finish, 0, 1},
                  {Op::Strike, FaultStep::Finish, 0, 0},
                  {Op::DueNext, FaultStep::Finish, 0, 0}}},
        PlanCase{"OnlyItsOwnStepAndIndex",
                 {At(FaultStep::Image1Chunk, 3, FaultKind::DeviceGone)},
                 {{Op::Strike, FaultStep::Image2Chunk, 3, -1},
                  {Op::Strike, FaultStep::Image1Chunk, 2, -1},
                  {Op::Strike, FaultStep::Image1Chunk, 4, -1},
                  {Op::Strike, FaultStep::Image1Chunk, 3, 0}}},
        PlanCase{"TheSameFaultTwiceStrikesTwice",
                 {At(FaultStep::Sync, 0, FaultKind::Delay, 10),
                  At(FaultStep::Sync, 0, FaultKind::Delay, 10)},
                 {{Op::Strike, FaultStep::Sync, 0, 0},
                  {Op::Strike, FaultStep::Sync, 0, 1},
                  {Op::Strike, FaultStep::Sync, 0, -1}}},
        PlanCase{"TheFirstAskedForStrikesFirst",
                 {At(FaultStep::Size, 0, FaultKind::NoReply),
                  At(FaultStep::Size, 0, FaultKind::DeviceGone)},
                 {{Op::Strike, FaultStep::Size, 0, 0}, {Op::Strike, FaultStep::Size, 0, 1}}}),
    [](const auto& info) { return std::string(info.param.name); });

// --- Faults on demand ------------------------------------------------------------------

struct FaultCase {
    const char* name;
    Fault fault;
    Bytes seen;        // what the host receives in place of the reply; empty: nothing
    bool hostGivesUp;  // the host must not go on after it
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

class Faults : public testing::TestWithParam<FaultCase> {};

// Plays a correct update up to the fault's step, reads what came instead of the
// reply, and, where the host may go on, finishes the update.
TEST_P(Faults, StrikeAtTheirStep) {
    const FaultCase& c = GetParam();
    // Three version entries give VersionEntry indices 0 to 2. With 56-byte chunks, 130 bytes of
    // image 2 go as 56, 56 and 18, and 150 bytes of image 1 as 56, 56 and 38. That is three chunks
    // each, enough for chunk faults at indices 1 and 2.
    InstrumentConfig config = Config(64, {"A", "V1.00", "B"});
    config.faults = {c.fault};
    const Bytes image2 = host::Pattern(130, 1);
    const Bytes image1 = host::Pattern(150, 2);
    // The correct conversation is built once. The host plays it up to the fault and, where it may
    // go on, plays the rest of the same list.
    const auto events = host::GoodConversation(config, image2, image1);

    MemoryLink link;
    InstrumentEngine engine(config);
    bool gone = false;
    // When the device vanishes, the cable is cut, so the host sees its end close instead of
    // waiting for a reply.
    engine.onGone = [&] {
        gone = true;
        link.Disconnect();
    };
    std::vector<int> sleeps;
    // Delays are recorded, not slept, so a Delay fault costs no time and its length can be
    // checked.
    engine.sleepMs = [&](int ms) { sleeps.push_back(ms); };
    host::EngineThread run(engine, link.device());
    host::Side side(link.host());

    // The host stops at the fault's step and index, so what arrives next is the faulted reply, or
    // nothing.
    host::Play(side, events, &c.fault.step, c.fault.index);
    // A vanished device sends nothing and closes the cable. WaitForEnd waits for the engine to
    // stop, and the report must say it ended Gone.
    if (c.fault.kind == FaultKind::DeviceGone) {
        EXPECT_THAT(side.Receive(1), IsEmpty());
        EXPECT_TRUE(side.closed);
        EXPECT_TRUE(gone);
        run.WaitForEnd();
        EXPECT_EQ(engine.Report().end, EngineEnd::Gone);
        return;
    }
    // For a fault that sends bytes, exactly those bytes must come first. For a withheld or delayed
    // reply, nothing is read here.
    if (!c.seen.empty()) {
        EXPECT_EQ(side.Receive(c.seen.size()), c.seen);
    }
    if (c.hostGivesUp) {
        // Nothing else may have come, and the host's way on is a new connection.
        EXPECT_THAT(side.Barrier(), IsEmpty());
    } else {
        // Carry on as a correct host, past the changed reply or from the delayed one.
        bool past = false;
        // Events after the faulted reply are kept. The faulted reply itself is kept only when
        // nothing was read for it, as with the delays, so the host still reads it when it comes.
        std::vector<host::Event> rest;
        for (const auto& e : events) {
            // Only the device's reply at the fault's step and index counts as the fault, not a
            // host packet with the same step and index.
            const bool atFault = !e.fromHost && e.step == c.fault.step && e.index == c.fault.index;
            if (past || (atFault && c.seen.empty())) {
                rest.push_back(e);
            }
            // past is set after the test, so the faulted event itself is added only by the
            // empty-seen condition.
            past = past || atFault;
        }
        host::Play(side, rest);
    }
    run.Join();
    const InstrumentReport report = engine.Report();
    // No violations, even for a host that gave up. Stopping after a bad reply is what the checker
    // expects, and going on would be flagged, as the checker tests show.
    EXPECT_THAT(report.violations, IsEmpty());
    // The fault struck exactly once over the whole run, including the rest played after it.
    EXPECT_EQ(report.faultsStruck.size(), 1u);
    if (c.fault.kind == FaultKind::Delay) {
        // The fault's own delay is the only sleep the engine asked for.
        EXPECT_THAT(sleeps, ElementsAre(c.fault.delayMs));
    }
    if (!c.hostGivesUp) {
        // Every host that went on must have completed the update.
        EXPECT_TRUE(report.finished);
    }
}

// EntryMalformed strikes entry 1, V1.00, so that text shows in the malformed reply. EntryChanged
// on entry 2 keeps the index and drops the text. Image2EndMalformed grows the acknowledgement by
// one byte, as a fixed-length reply does. After the changed VersionAck, ListEnd and Image1Chunk
// replies and after each delay, the host goes on; after every other fault it gives up.
INSTANTIATE_TEST_SUITE_P(
    Device, Faults,
    testing::Values(
        FaultCase{"SyncNoReply", At(FaultStep::Sync, 0, FaultKind::NoReply), {}, true},
        FaultCase{"SyncMalformed", At(FaultStep::Sync, 0, FaultKind::MalformedHeader),
                  host::Packet(0x00, 0x01, Bytes(17, 0)), true},
        FaultCase{"SyncChanged", At(FaultStep::Sync, 0, FaultKind::ChangedPayload),
                  [] {
                      // The sync reply with byte 4 set to 1, built as in the faulted-reply tests.
                      Bytes b = host::SyncReply();
                      b[4] = 0x01;
                      return b;
                  }(),
                  true},
        FaultCase{"SizeUnexpected",
                  At(FaultStep::Size, 0, FaultKind::UnexpectedReply),
                  {0x03, 0x02, 0x02, 0x00, 0x00, 0x00},
                  true},
        FaultCase{
            "IdentifyChanged",
            At(FaultStep::Identify, 0, FaultKind::ChangedPayload),
            {0x00, 0x11, 0x0E, 0x00, 0x01, 0x02, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0},
            true},
        FaultCase{"IdentifyDelay", At(FaultStep::Identify, 0, FaultKind::Delay, 250), {}, false},
        FaultCase{"VersionAckChanged",
                  At(FaultStep::VersionAck, 0, FaultKind::ChangedPayload),
                  {0x03, 0x01, 0x02, 0x00, 0xFF, 0xFF},
                  false},
        FaultCase{"VersionAckGone", At(FaultStep::VersionAck, 0, FaultKind::DeviceGone), {}, true},
        FaultCase{"EntryMalformed",
                  At(FaultStep::VersionEntry, 1, FaultKind::MalformedHeader),
                  {0x02, 0x03, 0x09, 0x00, 1, 0, 0, 0, 'V', '1', '.', '0', '0'},
                  true},
        FaultCase{"EntryChanged",
                  At(FaultStep::VersionEntry, 2, FaultKind::ChangedPayload),
                  {0x01, 0x03, 0x02, 0x00, 2, 0},
                  false},
        FaultCase{"EntryUnexpected",
                  At(FaultStep::VersionEntry, 0, FaultKind::UnexpectedReply),
                  {0x03, 0x02, 0x02, 0x00, 0x00, 0x00},
                  true},
        FaultCase{"ListEndChanged",
                  At(FaultStep::ListEnd, 0, FaultKind::ChangedPayload),
                  {0x01, 0x04, 0x02, 0x00, 0xFF, 0xFF},
                  false},
        FaultCase{"ListEndNoReply", At(FaultStep::ListEnd, 0, FaultKind::NoReply), {}, true},
        FaultCase{
            "Image2StartDelay", At(FaultStep::Image2Start, 0, FaultKind::Delay, 900), {}, false},
        FaultCase{
            "Image2ChunkNoReply", At(FaultStep::Image2Chunk, 1, FaultKind::NoReply), {}, true},
        FaultCase{"Image2EndMalformed",
                  At(FaultStep::Image2End, 0, FaultKind::MalformedHeader),
                  {0x03, 0x01, 0x03, 0x00, 0x00, 0x00, 0x00},
                  true},
        FaultCase{"Image1StartUnexpected",
                  At(FaultStep::Image1Start, 0, FaultKind::UnexpectedReply),
                  {0x03, 0x02, 0x02, 0x00, 0x00, 0x00},
                  true},
        FaultCase{"Image1ChunkChanged",
                  At(FaultStep::Image1Chunk, 2, FaultKind::ChangedPayload),
                  {0x03, 0x01, 0x02, 0x00, 0xFF, 0xFF},
                  false},
        FaultCase{
            "Image1ChunkGone", At(FaultStep::Image1Chunk, 0, FaultKind::DeviceGone), {}, true},
        FaultCase{"Image1EndDelay", At(FaultStep::Image1End, 0, FaultKind::Delay, 40), {}, false},
        FaultCase{"FinishNoReply", At(FaultStep::Finish, 0, FaultKind::NoReply), {}, true},
        FaultCase{"FinishGone", At(FaultStep::Finish, 0, FaultKind::DeviceGone), {}, true}),
    [](const auto& info) { return std::string(info.param.name); });

// A fault at Sync index 1 spares the first sync and replaces the reply to the second. Once spent,
// it leaves the third sync answered normally.
TEST(FaultPlan, FaultCanSpareTheFirstConnection) {
    InstrumentConfig config = Config(64);
    config.faults = {At(FaultStep::Sync, 1, FaultKind::UnexpectedReply)};
    EngineRig rig(config);
    rig.side.Send(host::Sync());
    EXPECT_EQ(rig.side.Receive(20), host::SyncReply());
    rig.side.Send(host::Sync());
    EXPECT_EQ(rig.side.Receive(6), (Bytes{0x03, 0x02, 0x02, 0x00, 0x00, 0x00}));
    rig.side.Send(host::Sync());
    EXPECT_EQ(rig.side.Receive(20), host::SyncReply());
}

}  // namespace
