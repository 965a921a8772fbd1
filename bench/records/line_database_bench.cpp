// Sends a backlog of attempt records to the line's database in one Send and prints how
// long it took. line_database_bench.py runs it beside a COPY of the same rows.
//
// usage: line_database_bench URL [COUNT]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "tools/records/line_database.h"

namespace {

using klv::tools::AttemptRecord;

AttemptRecord Record(int i) {
    // What a station writes for one instrument: every field filled, texts of their usual
    // length, a few versions and phases.
    AttemptRecord r;
    r.id = klv::tools::NewUuid();
    r.station = "line-2-bench-3";
    r.operatorName = "maria";
    r.tool = "klvflash 1.0.0 (linux x86_64)";
    char started[32];
    std::snprintf(started, sizeof started, "2026-12-%02dT%02d:%02d:%02d.%03dZ", 1 + i / 86400 % 28,
                  i / 3600 % 24, i / 60 % 60, i % 60, i % 1000);
    r.started = started;
    r.ended = started;
    r.port = "/dev/ttyUSB" + std::to_string(i % 8);
    r.vendorId = 0x0ABC;
    r.productId = 0x1234;
    r.serial = "KLV" + std::to_string(1000000 + i);
    r.model = "4B4C5632";
    r.versions = {"BOOT 1.02", "APP 3.4." + std::to_string(i % 10), "FPGA 7"};
    r.packageName = "klv-r20p-3.5.0.klvpkg";
    r.packageSha256 = "9f2c1a7e5b3d4c6f8a0b1c2d3e4f5a6b7c8d9e0f1a2b3c4d5e6f7a8b9c0d1e2f";
    r.packageVersion = "3.5.0";
    r.packageSigner = "SHA256:4f9a0c2b7d1e";
    r.resultCode = i % 17 == 0 ? 3 : 0;
    r.resultText = r.resultCode == 0 ? "completed" : "the instrument did not answer";
    r.phaseSeconds = {{"connect", 1.25}, {"image 2", 12.5}, {"image 1", 61.0625}, {"finish", 10.0}};
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: line_database_bench URL [COUNT]\n");
        return 2;
    }
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    klv::tools::DatabaseAddress address;
    std::string errorText;
    if (!klv::tools::ParseDatabaseUrl(argv[1], address, errorText)) {
        std::fprintf(stderr, "%s\n", errorText.c_str());
        return 2;
    }
    klv::tools::DatabaseError error;
    auto database = klv::tools::ConnectLineDatabase(address, error);
    if (!database || !database->InitSchema(error)) {
        std::fprintf(stderr, "%s\n", error.text.c_str());
        return 1;
    }
    klv::tools::Unsent unsent;
    for (int i = 0; i < count; ++i) {
        unsent.attempts.push_back(Record(i));
    }
    const auto start = std::chrono::steady_clock::now();
    if (!database->Send(unsent, error)) {
        std::fprintf(stderr, "%s\n", error.text.c_str());
        return 1;
    }
    const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
    std::printf("send_seconds %.4f\n", took.count());
    return 0;
}
