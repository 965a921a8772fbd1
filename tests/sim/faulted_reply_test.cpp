// What each fault makes of the reply at its step, byte for byte, and what the host is
// then wrong to carry on with.

#include "tools/sim/faulted_reply.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "tests/sim/host_script.h"

using klv::sim::ApplyFault;
using klv::sim::Fault;
using klv::sim::FaultedReply;
using klv::sim::FaultKind;
using klv::sim::FaultStep;

namespace {

using host::Bytes;
using Action = FaultedReply::Action;

// Correct replies used as input below, so each case shows only what its fault changes.
const Bytes kSizeReply = {0x00, 0x21, 0x02, 0x00, 0x40, 0x00};
const Bytes kIdentifyReply =
    host::Packet(0x00, 0x11, {0x01, 0x01, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0});
const Bytes kEntry1 = {0x01, 0x03, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 'A'};
const Bytes kListEnd = {0x01, 0x04, 0x00, 0x00};

// withheld is the text naming a reply the host may not go on past. The checker quotes it, as in
// "replaced by 03 02; the host should have given up". It is empty in the cases where a host may
// carry on.
struct ApplyCase {
    const char* name;
    Fault fault;
    Bytes reply;
    Action action;
    Bytes bytes;
    std::string withheld;
};

void PrintTo(const ApplyCase& c, std::ostream* os) {
    *os << c.name;
}

class Apply : public testing::TestWithParam<ApplyCase> {};

// ApplyFault works on one fault and one reply alone, with no engine. The test checks the action,
// the bytes to send and the withheld text.
TEST_P(Apply, PutsTheFaultInPlaceOfTheReply) {
    const ApplyCase& c = GetParam();
    const FaultedReply faulted = ApplyFault(c.fault, c.reply);
    EXPECT_EQ(faulted.action, c.action);
    EXPECT_EQ(faulted.bytes, c.bytes);
    EXPECT_EQ(faulted.withheld, c.withheld);
}

// Withhold and Vanish send no bytes, and Delay keeps the reply unchanged. A malformed header grows
// a fixed-length reply by a zero byte and raises its third byte from 02 to 03. A free-length entry
// keeps its length and has its first byte changed from 01 to 02 instead. Changed payloads differ
// by step: the size becomes 4, an entry loses its text, and the list end and acknowledgements get
// FF FF.
INSTANTIATE_TEST_SUITE_P(
    Faults, Apply,
    testing::Values(ApplyCase{"NoReply",
                              {FaultStep::Sync, 0, FaultKind::NoReply, 0},
                              host::SyncReply(),
                              Action::Withhold,
                              {},
                              "the sync reply (withheld)"},
                    ApplyCase{"NoReplyNamesTheChunk",
                              {FaultStep::Image2Chunk, 4, FaultKind::NoReply, 0},
                              host::DeviceAck(),
                              Action::Withhold,
                              {},
                              "the acknowledgement of image 2's chunk 4 (withheld)"},
                    ApplyCase{"MalformedFixedLengthGrowsByAByte",
                              {FaultStep::Size, 0, FaultKind::MalformedHeader, 0},
                              kSizeReply,
                              Action::Send,
                              {0x00, 0x21, 0x03, 0x00, 0x40, 0x00, 0x00},
                              "the packet-size reply (sent with a malformed header)"},
                    ApplyCase{"MalformedFreeLengthGetsAnUnlistedCommand",
                              {FaultStep::VersionEntry, 1, FaultKind::MalformedHeader, 0},
                              kEntry1,
                              Action::Send,
                              {0x02, 0x03, 0x05, 0x00, 0x01, 0x00, 0x00, 0x00, 'A'},
                              "version entry 1 (sent with a malformed header)"},
                    ApplyCase{"Unexpected",
                              {FaultStep::Image1Chunk, 2, FaultKind::UnexpectedReply, 0},
                              host::DeviceAck(),
                              Action::Send,
                              {0x03, 0x02, 0x02, 0x00, 0x00, 0x00},
                              "the acknowledgement of image 1's chunk 2 (replaced by 03 02)"},
                    ApplyCase{"ChangedSync",
                              {FaultStep::Sync, 0, FaultKind::ChangedPayload, 0},
                              host::SyncReply(),
                              Action::Send,
                              [] {
                                  // Byte 4 set to 1 is the non-zero byte the withheld text names.
                                  Bytes b = host::SyncReply();
                                  b[4] = 0x01;
                                  return b;
                              }(),
                              "the sync reply (with a non-zero byte)"},
                    ApplyCase{"ChangedSizeIsFour",
                              {FaultStep::Size, 0, FaultKind::ChangedPayload, 0},
                              kSizeReply,
                              Action::Send,
                              {0x00, 0x21, 0x02, 0x00, 0x04, 0x00},
                              ""},
                    ApplyCase{
                        "ChangedProtocolField",
                        {FaultStep::Identify, 0, FaultKind::ChangedPayload, 0},
                        kIdentifyReply,
                        Action::Send,
                        host::Packet(0x00, 0x11,
                                     {0x01, 0x02, 0x12, 0x34, 0x56, 0x78, 0, 0, 0, 0, 0, 0, 0, 0}),
                        "the identify reply (with protocol field 01 02)"},
                    ApplyCase{"ChangedEntryLosesItsText",
                              {FaultStep::VersionEntry, 1, FaultKind::ChangedPayload, 0},
                              kEntry1,
                              Action::Send,
                              {0x01, 0x03, 0x02, 0x00, 0x01, 0x00},
                              ""},
                    ApplyCase{"ChangedListEnd",
                              {FaultStep::ListEnd, 0, FaultKind::ChangedPayload, 0},
                              kListEnd,
                              Action::Send,
                              {0x01, 0x04, 0x02, 0x00, 0xFF, 0xFF},
                              ""},
                    ApplyCase{"ChangedAcknowledgement",
                              {FaultStep::Finish, 0, FaultKind::ChangedPayload, 0},
                              host::DeviceAck(),
                              Action::Send,
                              {0x03, 0x01, 0x02, 0x00, 0xFF, 0xFF},
                              ""},
                    ApplyCase{"Gone",
                              {FaultStep::VersionAck, 0, FaultKind::DeviceGone, 0},
                              {0x03, 0x01, 0x02, 0x00, 0x01, 0x00},
                              Action::Vanish,
                              {},
                              ""},
                    ApplyCase{"DelayKeepsTheReply",
                              {FaultStep::ListEnd, 0, FaultKind::Delay, 800},
                              kListEnd,
                              Action::Delay,
                              kListEnd,
                              ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
