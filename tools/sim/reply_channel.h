#pragma once
// Where the conversation checker's replies go: onto the line, or what a fault makes of them.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/fault.h"

namespace klv::sim {

struct ReplyOutcome {
    bool goesOn = true;  // false: the run ends here (the line closed, the instrument went, Stop)
    // What the host did not get as it should have; see FaultedReply.
    std::string withheld;
    std::vector<uint8_t> sent;  // what went onto the line; empty when nothing did
};

class ReplyChannel {
  public:
    virtual ~ReplyChannel() = default;

    // The reply of a step, or what a fault due there puts in its place. index < 0: a step
    // without an index of its own, which counts the times it is reached.
    virtual ReplyOutcome Reply(FaultStep step, int index, std::vector<uint8_t> packet) = 0;
    // Whether a fault strikes the next time a step without an index of its own is reached.
    virtual bool FaultDueNext(FaultStep step) const = 0;
    // A packet that belongs to no step, so that no fault strikes it. false when the run
    // ends here.
    virtual bool Send(const std::vector<uint8_t>& packet) = 0;
};

}  // namespace klv::sim
