#pragma once
// One packet as the host sent it: its command pair and its whole payload.

#include <cstdint>
#include <vector>

namespace klv::sim {

struct HostPacket {
    uint8_t command = 0;
    uint8_t subCommand = 0;
    std::vector<uint8_t> payload;
};

}  // namespace klv::sim
