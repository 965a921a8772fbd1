#pragma once
// The simulated instrument: plays the device side of the update protocol over a byte
// stream, checks every packet the host sends, reassembles the images, and misbehaves
// on demand.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "package/fw_package.h"
#include "tools/sim/byte_stream.h"
#include "tools/sim/fault.h"
#include "tools/sim/fault_plan.h"
#include "tools/sim/host_packet.h"
#include "tools/sim/instrument_config.h"
#include "tools/sim/instrument_report.h"

namespace klv::sim {

class InstrumentEngine {
  public:
    explicit InstrumentEngine(InstrumentConfig config);

    // Serves the host until the stream closes, a DeviceGone fault strikes (onGone is
    // called first; it should pull the cable) or Stop() is called.
    void Run(ByteStream& stream);
    // Safe from any thread; Run returns within a few tens of milliseconds.
    void Stop();

    std::function<void()> onGone;
    // One line per packet in either direction, for a trace; called on Run's thread.
    std::function<void(const std::string&)> onTrace;
    // How a Delay fault waits; the default waits the given time, cut short by Stop.
    std::function<void(int ms)> sleepMs;

    InstrumentReport Report() const;  // a snapshot; safe while Run goes on
    // True when both images were received whole and equal the package's. An empty
    // image 2 in the package means that none may have been sent.
    bool ImagesMatch(const FWPackage& package) const;

  private:
    enum class Phase {
        AwaitSync,
        AwaitSize,
        AwaitIdentify,
        AwaitIdentifyAck,
        AwaitVersionRequest,
        AwaitEntryAck,
        AwaitEndAck,
        AwaitImageStart,
        InImage,
        AwaitFinish,
        Finished,
    };

    struct ImageTarget;
    static const ImageTarget* FindTarget(uint8_t code);

    // Each handler answers one host packet; one that ends the run sets endReason.
    void Handle(ByteStream& stream, const HostPacket& packet);
    void HandleAck(ByteStream& stream, const HostPacket& packet);
    void HandleVersionRequest(ByteStream& stream, const HostPacket& packet);
    void HandleImageStart(ByteStream& stream, const HostPacket& packet);
    void HandleChunk(ByteStream& stream, const HostPacket& packet);
    void HandleImageEnd(ByteStream& stream, const HostPacket& packet);
    void HandleFinish(ByteStream& stream, const HostPacket& packet);
    void SendNextVersionPacket(ByteStream& stream);
    // Sends the reply of a step, or what a pending fault puts in its place. index < 0:
    // the step counts its own occurrences. false when the run ends here.
    bool Reply(ByteStream& stream, FaultStep step, int index, std::vector<uint8_t> packet);
    // The answer to a data command that has no place here.
    void Reject(ByteStream& stream, const HostPacket& packet);
    bool WriteBytes(ByteStream& stream, const std::vector<uint8_t>& bytes);

    void CountPacket();
    void Violation(std::string text);
    void Trace(const char* who, const uint8_t* bytes, size_t count);
    std::string Expected() const;
    void CheckPayload(const char* what, const HostPacket& packet, const std::vector<uint8_t>& want);

    InstrumentConfig config;
    FaultPlan faults;

    mutable std::mutex mutex;  // guards report
    InstrumentReport report;

    std::atomic<bool> stopRequested{false};
    std::mutex sleepMutex;
    std::condition_variable sleepWake;

    // The conversation, touched only by Run's thread.
    EngineEnd endReason = EngineEnd::Running;
    Phase phase = Phase::AwaitSync;
    int nextEntry = 0;
    uint16_t announcedMaxPacket = 0;     // what the last packet-size reply said
    const ImageTarget* image = nullptr;  // while InImage
    int chunkIndex = 0;
    uint32_t imageReceived = 0;
    uint32_t imageAnnounced = 0;
    bool transferOpen = false;  // an image start has arrived since the last sync
    std::string withheld;       // the reply the host did not get, until the next sync
};

}  // namespace klv::sim
