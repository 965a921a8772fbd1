#pragma once
// What a fault puts in the place of the instrument's reply at its step.

#include <cstdint>
#include <string>
#include <vector>

#include "tools/sim/fault.h"

namespace klv::sim {

struct FaultedReply {
    enum class Action {
        Send,      // bytes go out instead of the reply
        Withhold,  // nothing goes out
        Vanish,    // the instrument disappears
        Delay,     // bytes (the reply itself) go out after the fault's delay
    };
    Action action = Action::Send;
    std::vector<uint8_t> bytes;
    // What the host was not given as it should have been, as in "the sync reply (withheld)";
    // empty when a correct host carries on regardless. A host that sends anything but a
    // new sync after it is at fault.
    std::string withheld;
};

// reply: the whole packet that the fault's step would have sent.
FaultedReply ApplyFault(const Fault& fault, std::vector<uint8_t> reply);

}  // namespace klv::sim
