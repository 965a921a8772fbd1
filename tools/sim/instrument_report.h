#pragma once
// What the simulated instrument saw of the host, and how its run ended.

#include <cstdint>
#include <string>
#include <vector>

class FWPackage;
struct FWImage;

namespace klv::sim {

enum class EngineEnd {
    Running,
    StreamClosed,  // the stream reported closed, or a write failed
    Stopped,       // Stop() was called
    IdleTimeout,   // nothing arrived for idleTimeoutMs
    Finished,      // stopAfterFinish, and the finish command was acknowledged
    Gone,          // a DeviceGone fault struck
};

// One image as the host sent it.
struct ReceivedImage {
    std::vector<uint8_t> bytes;  // reassembled from its chunks
    uint32_t announced = 0;      // the length field of its start command
    bool started = false;        // its start command arrived
    bool ended = false;          // its end command arrived

    // Received whole (its end command arrived) and byte for byte the package's image.
    bool Matches(const FWImage& image) const;
};

// The image fields describe the latest transfer: they are cleared by the first image start
// after a sync, not by the sync itself, so a host that reconnects after a completed update
// leaves that update on record.
struct InstrumentReport {
    std::vector<std::string> violations;    // every way the host broke the protocol
    ReceivedImage image1;                   // target code 0x40
    ReceivedImage image2;                   // target code 0x44
    bool finished = false;                  // the finish command was acknowledged
    int packetsReceived = 0;                // counted once handled, malformed ones included
    int syncs = 0;                          // sync requests, one per connection attempt
    std::vector<std::string> faultsStruck;  // in the FaultName form
    EngineEnd end = EngineEnd::Running;
};

// True when both images were received whole and equal the package's. An empty image 2 in
// the package means that none may have been sent.
bool ImagesMatch(const InstrumentReport& report, const FWPackage& package);

}  // namespace klv::sim
