#pragma once
// The simulated instrument in a test: its configuration, a package to compare its images
// with, the engine serving one end of an in-memory cable with a host at the other, and the
// violations a run of host packets leaves.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <ostream>
#include <string>
#include <utility>
#include <vector>

#include "package/fw_package.h"
#include "tests/sim/host_script.h"
#include "tools/sim/instrument_engine.h"
#include "tools/sim/memory_link.h"

namespace rig {

using host::Bytes;
using klv::sim::Fault;
using klv::sim::FaultKind;
using klv::sim::FaultStep;
using klv::sim::InstrumentConfig;
using klv::sim::InstrumentEngine;
using klv::sim::MemoryLink;

inline const ModelId kModel = {0x12, 0x34, 0x56, 0x78};

inline void SetImage(FWImage& image, const Bytes& bytes) {
    image.length = static_cast<uint32_t>(bytes.size());
    image.data = std::make_unique<uint8_t[]>(bytes.size() + 1);
    if (!bytes.empty()) {
        std::memcpy(image.data.get(), bytes.data(), bytes.size());
    }
}

inline std::unique_ptr<FWPackage> MakePackage(const Bytes& image2, const Bytes& image1) {
    auto package = std::make_unique<FWPackage>();
    package->valid = true;
    SetImage(package->image1, image1);
    SetImage(package->image2, image2);
    return package;
}

inline InstrumentConfig Config(uint16_t maxPacket, std::vector<std::string> versions = {"V1.00"}) {
    InstrumentConfig config;
    config.maxPacket = maxPacket;
    config.modelId = kModel;
    config.versions = std::move(versions);
    return config;
}

inline Fault At(FaultStep step, int index, FaultKind kind, int delayMs = 0) {
    return Fault{step, index, kind, delayMs};
}

// A correct connection and version exchange with a one-entry list.
inline std::vector<Bytes> Connected() {
    return {host::Sync(),           host::SizeQuery(), host::Identify(), host::Ack(0x11),
            host::VersionRequest(), host::Ack(0x03),   host::Ack(0x04)};
}

inline std::vector<Bytes> Concat(std::vector<Bytes> head, const std::vector<Bytes>& tail) {
    head.insert(head.end(), tail.begin(), tail.end());
    return head;
}

// The engine on the device end of a cable, running from the start, and the host's end.
struct EngineRig {
    explicit EngineRig(InstrumentConfig config)
        : engine(std::move(config)), run(engine, link.device()), side(link.host()) {}

    MemoryLink link;
    InstrumentEngine engine;
    host::EngineThread run;
    host::Side side;
};

// Host packets and every violation they must leave, in order (each named by a part of it).
struct ViolationCase {
    const char* name;
    uint16_t maxPacket;
    std::vector<Bytes> packets;
    std::vector<const char*> expected;
    std::vector<Fault> faults = {};
};

inline void PrintTo(const ViolationCase& c, std::ostream* os) {
    *os << c.name;
}

// Sends the case's packets, waits until the engine has handled them all, and checks its
// violations.
inline void ExpectViolations(const ViolationCase& c) {
    InstrumentConfig config = Config(c.maxPacket);
    config.faults = c.faults;
    EngineRig rig(config);
    rig.side.Send(c.packets);
    rig.side.Settle(rig.engine);
    rig.run.Join();
    std::vector<testing::Matcher<std::string>> expected;
    for (const char* text : c.expected) {
        expected.push_back(testing::HasSubstr(text));
    }
    EXPECT_THAT(rig.engine.Report().violations, testing::ElementsAreArray(expected));
}

}  // namespace rig
