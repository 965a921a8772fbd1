#pragma once
// The instrument's side of the conversation: where the host stands in the update, every
// packet it sends checked against what is due there, and the instrument's answer to it.
// Every way the host breaks the protocol goes into the report as a violation, and so do the
// images it sends.

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "tools/sim/host_packet.h"
#include "tools/sim/instrument_config.h"
#include "tools/sim/reply_channel.h"
#include "tools/sim/shared_report.h"

namespace klv::sim {

class ConversationChecker {
  public:
    // config supplies what the instrument reports; trace, when set, gets every violation.
    ConversationChecker(const InstrumentConfig& config, SharedReport& report,
                        const std::function<void(const std::string&)>& trace);

    // Checks one well-formed host packet and answers it. True when it was the finish
    // command and its acknowledgement went out as the host needs it.
    bool Handle(const HostPacket& packet, ReplyChannel& replies);
    // Records a way the host broke the protocol.
    void Violation(std::string text);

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

    void HandleSync(const HostPacket& packet, ReplyChannel& replies);
    void HandleSizeQuery(const HostPacket& packet, ReplyChannel& replies);
    void HandleIdentify(const HostPacket& packet, ReplyChannel& replies);
    void HandleAck(const HostPacket& packet, ReplyChannel& replies);
    void HandleVersionRequest(const HostPacket& packet, ReplyChannel& replies);
    void HandleImageStart(const HostPacket& packet, ReplyChannel& replies);
    void HandleChunk(const HostPacket& packet, ReplyChannel& replies);
    void HandleImageEnd(const HostPacket& packet, ReplyChannel& replies);
    bool HandleFinish(const HostPacket& packet, ReplyChannel& replies);
    void SendNextVersionPacket(ReplyChannel& replies);

    // Sends the reply of a step and notes what the host did not get.
    ReplyOutcome Reply(ReplyChannel& replies, FaultStep step, int index,
                       std::vector<uint8_t> packet);
    // The answer to a data command that has no place here.
    void Refuse(const HostPacket& packet, ReplyChannel& replies);
    std::string Expected() const;
    void CheckPayload(const char* what, const HostPacket& packet, std::span<const uint8_t> want);

    const InstrumentConfig& config;
    SharedReport& report;
    const std::function<void(const std::string&)>& trace;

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
