#pragma once
// Reads the host's packets from the instrument's side of the line. A packet's header may
// be awaited for the idle time; once it has arrived, the rest must follow without the line
// going quiet for the packet time-out. A packet that does not, or whose header is not in
// the packet table, is reported as the violation it is.

#include <atomic>
#include <functional>
#include <string>

#include "tools/sim/byte_stream.h"
#include "tools/sim/host_packet.h"

namespace klv::sim {

class PacketReader {
  public:
    enum class Outcome {
        Packet,     // a whole, well-formed packet
        Skipped,    // a packet read and passed over: malformed, or its payload cut short
        Truncated,  // a header cut short
        Closed,     // the stream reported closed
        Stopped,    // stopRequested was set
        Idle,       // nothing arrived for the idle time
    };

    struct Result {
        Outcome outcome = Outcome::Packet;
        std::string violation;  // for Skipped and Truncated
    };

    // idleTimeoutMs < 0: the header is awaited without limit. trace, when set, gets a line
    // for each packet as it arrived, before its violation.
    PacketReader(ByteStream& stream, const std::atomic<bool>& stopRequested, int idleTimeoutMs,
                 int packetTimeoutMs, const std::function<void(const std::string&)>& trace);

    // The next packet into packet, or the reason there is none.
    Result Next(HostPacket& packet);

  private:
    static constexpr int kClosed = -1;
    static constexpr int kStopped = -2;

    // Reads exactly count bytes, the first awaited for firstWaitMs and each later one for
    // waitMs (< 0: no limit). Returns the bytes read, or kClosed, or kStopped.
    int ReadFully(uint8_t* buffer, int count, int firstWaitMs, int waitMs);
    void Trace(const uint8_t* bytes, size_t count) const;

    ByteStream& stream;
    const std::atomic<bool>& stopRequested;
    const int idleTimeoutMs;
    const int packetTimeoutMs;
    const std::function<void(const std::string&)>& trace;
};

}  // namespace klv::sim
