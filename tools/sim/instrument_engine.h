#pragma once
// The simulated instrument: plays the device side of the update protocol over a byte
// stream, checks every packet the host sends, reassembles the images, and misbehaves
// on demand. It ties together the packet reader, the conversation checker and the fault
// plan.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>

#include "package/fw_package.h"
#include "tools/sim/byte_stream.h"
#include "tools/sim/conversation_checker.h"
#include "tools/sim/fault.h"
#include "tools/sim/fault_plan.h"
#include "tools/sim/instrument_config.h"
#include "tools/sim/instrument_report.h"
#include "tools/sim/shared_report.h"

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
    // The replies of one run, on its stream.
    class Line;

    const InstrumentConfig config;
    FaultPlan faults;
    SharedReport report;

    std::atomic<bool> stopRequested{false};
    std::mutex sleepMutex;
    std::condition_variable sleepWake;

    ConversationChecker checker;
    EngineEnd endReason = EngineEnd::Running;  // touched only by Run's thread
};

}  // namespace klv::sim
