// The station's runner in-process: instruments of the simulator's engine on in-memory
// cables, given to the station by a source of the test's own. The engine checks every
// packet, so an update the station garbled shows as a violation or as images that differ.

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/protocol/protocol_fixture.h"
#include "tests/support/memory_transport.h"
#include "tools/core/exit_status.h"
#include "tools/core/text_sink.h"
#include "tools/sim/instrument_engine.h"
#include "tools/station/station_run.h"

namespace klv::tools {

using klv::sim::InstrumentConfig;
using klv::sim::InstrumentEngine;
using klv::sim::MemoryLink;

namespace {

// One simulated instrument on its own cable, running while the test runs.
struct Bench {
    explicit Bench(InstrumentConfig config) : engine(std::move(config)) {
        thread = std::thread([this] { engine.Run(link.device()); });
    }
    ~Bench() {
        engine.Stop();
        thread.join();
    }
    MemoryLink link;
    MemoryTransport port{link.host()};
    InstrumentEngine engine;
    std::thread thread;
};

class BenchPort final : public OpenPort {
  public:
    explicit BenchPort(MemoryTransport& port) : port(port) {}
    MTAccessInterface& Port() override { return port; }

  private:
    MemoryTransport& port;
};

class BenchSource final : public InstrumentSource {
  public:
    std::vector<Candidate> Present() override {
        std::vector<Candidate> present;
        for (size_t i = 0; i < benches.size(); ++i) {
            const std::string serial = "SN" + std::to_string(i);
            present.push_back(
                {"serial:" + serial, "bench" + std::to_string(i), UsbId{0x0ABC, 1}, serial});
        }
        return present;
    }
    std::unique_ptr<OpenPort> Open(const Candidate& candidate, OpenFailure&) override {
        ++opened;
        return std::make_unique<BenchPort>(benches.at(std::stoul(candidate.port.substr(5)))->port);
    }
    bool WaitForChange(int ms, const std::atomic<bool>&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
        return false;
    }

    std::vector<std::unique_ptr<Bench>> benches;
    int opened = 0;
};

InstrumentConfig Instrument(ModelId model = kModel) {
    InstrumentConfig config;
    config.maxPacket = 256;
    config.modelId = model;
    config.versions = {"Q10.00", "R20.07"};
    return config;
}

std::string ReadAll(std::FILE* file) {
    std::rewind(file);
    std::string text;
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) {
        text.append(buffer, n);
    }
    return text;
}

class StationRunTest : public testing::Test {
  protected:
    int Run(const StationQuestion& ask = nullptr) {
        settings.settleSliceMs = 0;
        settings.rescanMs = 20;
        TextSink text(out, out, false);
        return RunStationWith(settings, *package, text, out, source, ask);
    }
    void TearDown() override { std::fclose(out); }

    std::unique_ptr<FWPackage> package = MakePackage(20000, 3000);
    StationSettings settings;
    BenchSource source;
    std::FILE* out = std::tmpfile();
};

TEST_F(StationRunTest, EveryInstrumentPresentIsUpdatedOnce) {
    for (int i = 0; i < 3; ++i) {
        source.benches.push_back(std::make_unique<Bench>(Instrument()));
    }
    settings.yes = true;
    settings.count = 3;
    EXPECT_EQ(Run(), kExitOk);
    for (const auto& bench : source.benches) {
        EXPECT_TRUE(bench->engine.ImagesMatch(*package));
        EXPECT_TRUE(bench->engine.Report().violations.empty());
    }
    EXPECT_EQ(source.opened, 3);
    EXPECT_NE(ReadAll(out).find("station: 3 updated, 0 failed"), std::string::npos);
}

TEST_F(StationRunTest, AnInstrumentOfAnotherModelFailsWithItsCodeAndTheOthersAreUpdated) {
    source.benches.push_back(std::make_unique<Bench>(Instrument()));
    source.benches.push_back(std::make_unique<Bench>(Instrument({'Z', 'Z', '9', '9'})));
    settings.yes = true;
    settings.count = 2;
    EXPECT_EQ(Run(), kExitSomeFailed);
    EXPECT_TRUE(source.benches[0]->engine.ImagesMatch(*package));
    const std::string said = ReadAll(out);
    EXPECT_NE(said.find("station: 1 updated, 1 failed (code 16: 1)"), std::string::npos) << said;
}

TEST_F(StationRunTest, NoAtTheQuestionSendsNothingToAnyInstrument) {
    source.benches.push_back(std::make_unique<Bench>(Instrument()));
    EXPECT_EQ(Run([](const InterruptState&) { return Answer::No; }), kExitDeclined);
    EXPECT_EQ(source.opened, 0);
    EXPECT_NE(ReadAll(out).find("Not installed; nothing was sent to any instrument."),
              std::string::npos);
}

}  // namespace

}  // namespace klv::tools
