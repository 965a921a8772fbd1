/*
 * Reads one host packet at a time from a ByteStream. Next takes the four-byte header, then the
 * payload that the header's length field announces, and sorts the result into an Outcome, with a
 * violation text where one applies. Both reads go through ReadFully, which waits in short slices
 * so that stopRequested is seen within kPollSliceMs, and which restarts its deadline whenever
 * bytes arrive. The stream, the stop flag and the trace callback are held by reference, so they
 * must outlive the reader.
 */
#include "tools/sim/packet_reader.h"

#include <algorithm>
#include <chrono>
#include <vector>

#include "tools/sim/packet_rules.h"
#include "tools/sim/wire_format.h"

namespace klv::sim {

namespace {
constexpr int kPollSliceMs = 20;  // how soon a read notices a stop
}  // namespace

PacketReader::PacketReader(ByteStream& stream, const std::atomic<bool>& stopRequested,
                           int idleTimeoutMs, int packetTimeoutMs,
                           const std::function<void(const std::string&)>& trace)
    : stream(stream),
      stopRequested(stopRequested),
      idleTimeoutMs(idleTimeoutMs),
      packetTimeoutMs(packetTimeoutMs),
      trace(trace) {}

PacketReader::Result PacketReader::Next(HostPacket& packet) {
    uint8_t header[kHeaderLength];
    // The first header byte may take idleTimeoutMs; once one arrives, each later byte must come
    // within packetTimeoutMs.
    const int got = ReadFully(header, kHeaderLength, idleTimeoutMs, packetTimeoutMs);
    if (got == kClosed) {
        return {Outcome::Closed, {}};
    }
    if (got == kStopped) {
        return {Outcome::Stopped, {}};
    }
    // Zero bytes means the idle deadline passed before any header byte came; with a negative
    // idleTimeoutMs this cannot happen.
    if (got == 0) {
        return {Outcome::Idle, {}};
    }
    if (got < kHeaderLength) {
        Trace(header, got);
        return {Outcome::Truncated, "a packet cut short after " + std::to_string(got) + " of " +
                                        std::to_string(kHeaderLength) + " header bytes (" +
                                        Hex(header, got) + ")"};
    }
    const uint16_t length = LoadLe16(&header[kLengthField]);
    packet.command = header[0];
    packet.subCommand = header[1];
    packet.payload.resize(length);
    // The payload belongs to a packet already begun, so even its first byte gets only
    // packetTimeoutMs.
    const int payload =
        length == 0 ? 0
                    : ReadFully(packet.payload.data(), length, packetTimeoutMs, packetTimeoutMs);
    if (payload == kClosed) {
        return {Outcome::Closed, {}};
    }
    if (payload == kStopped) {
        return {Outcome::Stopped, {}};
    }
    // Only the payload bytes that actually arrived are traced, so a cut-short payload shows just
    // what came.
    if (trace) {
        std::vector<uint8_t> arrived(header, header + kHeaderLength);
        arrived.insert(arrived.end(), packet.payload.begin(), packet.payload.begin() + payload);
        Trace(arrived.data(), arrived.size());
    }
    // A malformed header's length is taken at its word: the bytes it announces are
    // skipped, so that a host that writes whole packets stays in step.
    if (!IsWellFormedHeader(packet.command, packet.subCommand, length)) {
        return {Outcome::Skipped, "malformed header " + Hex(header, kHeaderLength)};
    }
    // This is checked after the header test, so a malformed header with a short payload is
    // reported as malformed.
    if (payload < length) {
        return {Outcome::Skipped, PacketName(packet.command, packet.subCommand) +
                                      " cut short: " + std::to_string(payload) + " of " +
                                      std::to_string(length) + " payload bytes arrived"};
    }
    return {Outcome::Packet, {}};
}

int PacketReader::ReadFully(uint8_t* buffer, int count, int firstWaitMs, int waitMs) {
    using Clock = std::chrono::steady_clock;
    int got = 0;
    auto deadline = Clock::now() + std::chrono::milliseconds(std::max(firstWaitMs, 0));
    bool bounded = firstWaitMs >= 0;
    while (got < count) {
        if (stopRequested) {
            return kStopped;
        }
        int slice = kPollSliceMs;
        if (bounded) {
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now())
                    .count();
            if (left <= 0) {
                return got;
            }
            slice = static_cast<int>(std::min<long long>(slice, left));
        }
        const int n = stream.Read(buffer + got, count - got, slice);
        if (n < 0) {
            return kClosed;
        }
        if (n > 0) {
            got += n;
            // Each arrival restarts the deadline. With waitMs 100, bytes at 0, 90 and 180 ms all
            // count, since only a quiet gap ends the read.
            bounded = waitMs >= 0;
            deadline = Clock::now() + std::chrono::milliseconds(std::max(waitMs, 0));
        }
    }
    return got;
}

void PacketReader::Trace(const uint8_t* bytes, size_t count) const {
    if (trace) {
        trace(TraceLine("host", bytes, count));
    }
}

}  // namespace klv::sim
