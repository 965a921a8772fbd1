// The station's runner in-process: instruments of the simulator's engine on in-memory
// cables, given to the station by a source of the test's own. The engine checks every
// packet, so an update the station garbled shows as a violation or as images that differ.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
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
        if (!listing.empty()) {
            return listing;
        }
        std::vector<Candidate> present;
        for (size_t i = 0; i < benches.size(); ++i) {
            const std::string serial = i < serials.size() ? serials[i] : "SN" + std::to_string(i);
            present.push_back(
                {"serial:" + serial, "bench" + std::to_string(i), UsbId{0x0ABC, 1}, serial, true});
        }
        return present;
    }
    // "benchN" and any name that goes on after N ("bench0-alias") are bench N's port.
    std::unique_ptr<OpenPort> Open(const Candidate& candidate, OpenFailure&) override {
        ++opened;
        return std::make_unique<BenchPort>(benches.at(std::stoul(candidate.port.substr(5)))->port);
    }
    bool WaitForChange(int ms, const std::atomic<bool>&) override {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms / 10));
        return false;
    }

    std::vector<std::unique_ptr<Bench>> benches;
    std::vector<std::string> serials;  // each bench's serial number; SN0, SN1... beyond
    std::vector<Candidate> listing;    // when given, what Present lists instead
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

// Cloned or blank serial numbers happen: two instruments present at once with the same one
// are both updated, and the operator hears that the serial number is not unique.
TEST_F(StationRunTest, TwoInstrumentsWithOneSerialNumberAreBothUpdatedWithAWarning) {
    source.benches.push_back(std::make_unique<Bench>(Instrument()));
    source.benches.push_back(std::make_unique<Bench>(Instrument()));
    source.serials = {"CLONE", "CLONE"};
    settings.yes = true;
    settings.count = 2;
    settings.waitSeconds = 2;  // without it a station that skips one would never end
    EXPECT_EQ(Run(), kExitOk);
    EXPECT_EQ(source.opened, 2);
    for (const auto& bench : source.benches) {
        EXPECT_TRUE(bench->engine.ImagesMatch(*package));
    }
    const std::string said = ReadAll(out);
    EXPECT_NE(said.find("the instruments on bench0, bench1 report the same serial number "
                        "\"CLONE\"; each is updated"),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("station: 2 updated, 0 failed"), std::string::npos) << said;
}

// One device named two ways (a link and its node) has one key: it is updated once, and the
// operator hears why the second name is left alone.
TEST_F(StationRunTest, OneDeviceNamedTwiceIsUpdatedOnce) {
    source.benches.push_back(std::make_unique<Bench>(Instrument()));
    source.listing = {{"port:device:166:0", "bench0", std::nullopt, ""},
                      {"port:device:166:0", "bench0-alias", std::nullopt, ""}};
    settings.yes = true;
    settings.waitSeconds = 1;
    EXPECT_EQ(Run(), kExitOk);
    EXPECT_EQ(source.opened, 1);
    const std::string said = ReadAll(out);
    EXPECT_NE(said.find("bench0-alias is the same device as bench0; it is updated once."),
              std::string::npos)
        << said;
    EXPECT_NE(said.find("station: 1 updated, 0 failed"), std::string::npos) << said;
}

// A log that takes no record (a full disk): each record goes whole to stderr, the summary
// counts it and the exit status says so; the station takes no further instrument and ends
// once the running updates are done, without waiting for --wait.
TEST_F(StationRunTest, ARecordTheLogCannotTakeIsPrintedCountedAndEndsTheStation) {
    if (!std::filesystem::exists("/dev/full")) {
        GTEST_SKIP() << "no device that is always full";
    }
    source.benches.push_back(std::make_unique<Bench>(Instrument()));
    settings.yes = true;
    settings.logPath = "/dev/full";
    settings.waitSeconds = 5;
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Run(), kExitCannotWrite);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(4));
    EXPECT_TRUE(source.benches[0]->engine.ImagesMatch(*package));
    EXPECT_EQ(source.opened, 1);
    const std::string said = ReadAll(out);
    EXPECT_NE(said.find("could not be written to /dev/full"), std::string::npos) << said;
    EXPECT_NE(said.find("{\"id\":"), std::string::npos) << said;
    EXPECT_NE(said.find("\"serial\":\"SN0\""), std::string::npos) << said;
    EXPECT_NE(said.find("takes no further instrument"), std::string::npos) << said;
    EXPECT_NE(said.find("1 record could not be written to /dev/full"), std::string::npos) << said;
}

}  // namespace

}  // namespace klv::tools
