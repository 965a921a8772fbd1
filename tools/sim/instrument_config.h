#pragma once
// What the simulated instrument reports to the host, how it misbehaves, and when it stops.

#include <cstdint>
#include <string>
#include <vector>

#include "package/fw_package.h"
#include "tools/sim/fault.h"

namespace klv::sim {

struct InstrumentConfig {
    uint16_t maxPacket = 1024;
    ModelId modelId = {0, 0, 0, 0};
    std::vector<std::string> versions;    // the version entries reported, in order
    std::vector<uint8_t> listEndPayload;  // carried by the end of the version list; usually none
    std::vector<Fault> faults;
    bool stopAfterFinish = false;  // Run returns once the finish command is acknowledged
    int idleTimeoutMs = -1;        // Run returns when nothing arrives for this long; < 0: never
    // A packet whose header has arrived must be complete before the line has been quiet
    // this long; otherwise it counts as cut short.
    int packetTimeoutMs = 1000;
};

}  // namespace klv::sim
