// `history --serial S` over a million attempts: the SQLite history (the serial's index) beside
// the journal of the same records as JSON lines (every line read and parsed), and a plain
// text scan of those lines for the serial (the floor of any scan). Also the outbox's count
// and take over the same file, and one durable append to it.
//
// The files are made once per run in a temporary folder (about a minute; the folder is
// removed at the end):
//
//   history_bench [--records=N] [--benchmark_filter=...]

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "tools/records/history_backends.h"

namespace {

using klv::tools::AttemptRecord;
using klv::tools::History;
using klv::tools::HistoryEntry;
using klv::tools::HistoryFilter;

// There are records/10 serials. With a million records that is 100,000 serials of 10 records each;
// a count not divisible by 10 leaves some serials with one more.
constexpr int kRecordsPerSerial = 10;

// Set by MakeFiles before any benchmark is registered; every benchmark reads these paths.
struct Files {
    std::filesystem::path dir;
    std::string sqlite;
    std::string journal;
    int records = 0;
};

Files files;

// Maps record n to its serial by n modulo the serial count. For example, n = 123,456 with a
// million records gives "SN123456". main rejects counts under 10, so the modulus is never zero.
std::string SerialOf(int n) {
    return "SN" + std::to_string(100000 + n % (files.records / kRecordsPerSerial));
}

// Every field follows from n except id, which is a new UUID on each call, so two calls with the
// same n differ only in id.
AttemptRecord Record(int n) {
    AttemptRecord record;
    record.id = klv::tools::NewUuid();
    record.station = "bench-" + std::to_string(n % 4);
    record.operatorName = "mara";
    record.tool = "klvflash 1.4.0";
    // One attempt every 3 seconds from the start of 2026.
    const long long second = 1767225600LL + 3LL * n;
    const std::time_t t = static_cast<std::time_t>(second);
    std::tm utc{};
    gmtime_r(&t, &utc);
    char started[80];
    // The millisecond field is n % 1000 and does not come from the time. The whole seconds still
    // rise with n.
    std::snprintf(started, sizeof started, "%04d-%02d-%02dT%02d:%02d:%02d.%03dZ",
                  utc.tm_year + 1900, utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min,
                  utc.tm_sec, n % 1000);
    record.started = started;
    record.ended = started;
    record.port = "/dev/ttyACM" + std::to_string(n % 4);
    record.vendorId = 0x1234;
    record.productId = 0x5678;
    record.serial = SerialOf(n);
    record.model = "00A1";
    record.versions = {"1.0." + std::to_string(n % 7), "boot 2"};
    record.packageName = "release-2.1.klvpkg";
    record.packageSha256 = std::string(64, 'c');
    record.packageVersion = "2.1";
    record.packageSigner = "0f1e2d3c4b5a";
    // Every 20th record fails, so 5 % of attempts are failures.
    record.resultCode = n % 20 == 0 ? 12 : 0;
    record.resultText = record.resultCode == 0 ? "updated" : "the instrument did not answer";
    record.phaseSeconds = {{"connect", 0.4}, {"erase", 2.5}, {"transfer", 31.0}, {"verify", 1.5}};
    return record;
}

double Seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

// Writes the same records to both stores: one JSON line each to the journal, and to SQLite in
// batches of 50,000 per AppendAttempts call.
bool MakeFiles(int records) {
    files.records = records;
    files.dir =
        std::filesystem::temp_directory_path() / ("klv-history-bench-" + klv::tools::NewUuid());
    std::filesystem::create_directories(files.dir);
    files.sqlite = (files.dir / "history.sqlite3").string();
    files.journal = (files.dir / "history.jsonl").string();
    std::string errorText;
    auto history = klv::tools::OpenSqliteHistory(files.sqlite, {}, errorText);
    if (history == nullptr) {
        std::fprintf(stderr, "%s\n", errorText.c_str());
        return false;
    }
    std::ofstream journal(files.journal, std::ios::binary);
    const auto start = std::chrono::steady_clock::now();
    constexpr int kBatch = 50000;
    std::vector<AttemptRecord> batch;
    for (int n = 0; n < records; ++n) {
        batch.push_back(Record(n));
        journal << klv::tools::AttemptRecordJson(batch.back()) << '\n';
        // Flushes when the batch is full or at the last record, so the final partial batch is
        // written too.
        if (static_cast<int>(batch.size()) == kBatch || n + 1 == records) {
            if (!klv::tools::AppendAttempts(*history, batch, errorText)) {
                std::fprintf(stderr, "%s\n", errorText.c_str());
                return false;
            }
            batch.clear();
        }
    }
    journal.close();
    // The history is released before the file sizes below are read.
    history.reset();
    std::fprintf(stderr,
                 "%d records: made in %.1f s (transactions of %d); SQLite file %.0f MB, journal "
                 "%.0f MB\n",
                 records, Seconds(start), kBatch,
                 static_cast<double>(std::filesystem::file_size(files.sqlite)) / 1e6,
                 static_cast<double>(std::filesystem::file_size(files.journal)) / 1e6);
    return true;
}

// On failure the benchmark is marked skipped and null is returned; every caller checks for null
// before use.
std::unique_ptr<History> OpenSqlite(benchmark::State& state) {
    std::string errorText;
    auto history = klv::tools::OpenSqliteHistory(files.sqlite, {}, errorText);
    if (history == nullptr) {
        state.SkipWithError(errorText.c_str());
    }
    return history;
}

// base is copied each iteration. With bySerial set, the serial comes from n·7919, spreading the
// queries over the serials; for example, n = 2 gives 15,838, so "SN115838" with a million records.
// The counter reports the last query's entry count.
void QueryLoop(benchmark::State& state, History& history, const HistoryFilter& base,
               bool bySerial) {
    int n = 0;
    size_t found = 0;
    for (auto _ : state) {
        HistoryFilter filter = base;
        if (bySerial) {
            filter.serial = SerialOf(n * 7919);
        }
        ++n;
        std::vector<HistoryEntry> entries;
        std::string errorText;
        if (!history.Query(filter, entries, errorText)) {
            state.SkipWithError(errorText.c_str());
            break;
        }
        found = entries.size();
        benchmark::DoNotOptimize(entries.data());
    }
    state.counters["entries"] = static_cast<double>(found);
}

void BM_SqliteSerial(benchmark::State& state) {
    auto history = OpenSqlite(state);
    if (history != nullptr) {
        QueryLoop(state, *history, HistoryFilter(), true);
    }
}

void BM_SqliteNewest50(benchmark::State& state) {
    auto history = OpenSqlite(state);
    if (history != nullptr) {
        QueryLoop(state, *history, {"", "", false, 50}, false);
    }
}

void BM_SqliteFailedSinceADay(benchmark::State& state) {
    auto history = OpenSqlite(state);
    if (history != nullptr) {
        // The last day of the records: about 28,800 attempts, 1,440 of them failed.
        const std::string since = Record(files.records - 28800).started.substr(0, 19);
        QueryLoop(state, *history, {"", since, true, 0}, false);
    }
}

void BM_SqliteCountUnsent(benchmark::State& state) {
    auto history = OpenSqlite(state);
    int64_t count = 0;
    for (auto _ : state) {
        if (history == nullptr) {
            break;
        }
        count = history->CountUnsent();
    }
    state.counters["unsent"] = static_cast<double>(count);
}

void BM_SqliteTakeUnsent100(benchmark::State& state) {
    auto history = OpenSqlite(state);
    for (auto _ : state) {
        if (history == nullptr) {
            break;
        }
        klv::tools::Unsent unsent;
        std::string errorText;
        history->TakeUnsent(100, unsent, errorText);
        benchmark::DoNotOptimize(unsent.attempts.data());
    }
}

// Numbering continues from files.records, so the appended records keep rising times. They stay in
// the file for the SQLite benchmarks that run after this one.
void BM_SqliteAppendDurable(benchmark::State& state) {
    auto history = OpenSqlite(state);
    int n = files.records;
    for (auto _ : state) {
        if (history == nullptr) {
            break;
        }
        std::string errorText;
        if (!history->Append(Record(n++), errorText)) {
            state.SkipWithError(errorText.c_str());
            break;
        }
    }
}

// Each iteration opens the history and closes it when history leaves scope, so both costs are
// timed.
void BM_SqliteOpen(benchmark::State& state) {
    for (auto _ : state) {
        auto history = OpenSqlite(state);
        benchmark::DoNotOptimize(history.get());
    }
}

void BM_JournalOpen(benchmark::State& state) {
    for (auto _ : state) {
        std::string errorText;
        auto history = klv::tools::OpenJournalHistory(files.journal, errorText);
        if (history == nullptr) {
            state.SkipWithError(errorText.c_str());
            break;
        }
    }
}

// The journal is opened before the loop, so only the queries are timed.
void BM_JournalSerial(benchmark::State& state) {
    std::string errorText;
    auto history = klv::tools::OpenJournalHistory(files.journal, errorText);
    if (history == nullptr) {
        state.SkipWithError(errorText.c_str());
        return;
    }
    QueryLoop(state, *history, HistoryFilter(), true);
}

// The lines that hold the serial's text, found without parsing: what grep would do.
void BM_JsonLinesTextScan(benchmark::State& state) {
    int n = 0;
    size_t found = 0;
    for (auto _ : state) {
        const std::string needle = "\"serial\":\"" + SerialOf(n++ * 7919) + "\"";
        // Each iteration reopens the journal and reads it from the start, and found restarts at
        // zero.
        std::ifstream journal(files.journal, std::ios::binary);
        std::string line;
        found = 0;
        while (std::getline(journal, line)) {
            if (line.find(needle) != std::string::npos) {
                ++found;
            }
        }
    }
    state.counters["entries"] = static_cast<double>(found);
}

}  // namespace

int main(int argc, char** argv) {
    int records = 1000000;
    std::vector<char*> rest;
    // --records= is taken out before benchmark::Initialize sees the arguments; all others, argv[0]
    // included, are passed on.
    for (int i = 0; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.rfind("--records=", 0) == 0) {
            // Text that is not a number gives 0, which the check below rejects.
            records = std::atoi(arg.c_str() + 10);
        } else {
            rest.push_back(argv[i]);
        }
    }
    int restCount = static_cast<int>(rest.size());
    benchmark::Initialize(&restCount, rest.data());
    // The files are made before registration, so every registered benchmark finds them in place.
    if (records < kRecordsPerSerial || !MakeFiles(records)) {
        return 1;
    }
    using benchmark::kMillisecond;
    benchmark::RegisterBenchmark("SqliteSerial", BM_SqliteSerial)->Unit(kMillisecond);
    benchmark::RegisterBenchmark("SqliteNewest50", BM_SqliteNewest50)->Unit(kMillisecond);
    benchmark::RegisterBenchmark("SqliteFailedSinceADay", BM_SqliteFailedSinceADay)
        ->Unit(kMillisecond);
    benchmark::RegisterBenchmark("SqliteCountUnsent", BM_SqliteCountUnsent)->Unit(kMillisecond);
    benchmark::RegisterBenchmark("SqliteTakeUnsent100", BM_SqliteTakeUnsent100)->Unit(kMillisecond);
    benchmark::RegisterBenchmark("SqliteAppendDurable", BM_SqliteAppendDurable)->Unit(kMillisecond);
    benchmark::RegisterBenchmark("SqliteOpen", BM_SqliteOpen)->Unit(kMillisecond);
    benchmark::RegisterBenchmark("JsonLinesTextScan", BM_JsonLinesTextScan)->Unit(kMillisecond);
    // These two run a fixed number of iterations instead of one chosen by the library.
    benchmark::RegisterBenchmark("JournalSerial", BM_JournalSerial)
        ->Unit(kMillisecond)
        ->Iterations(2);
    benchmark::RegisterBenchmark("JournalOpen", BM_JournalOpen)->Unit(kMillisecond)->Iterations(1);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The temporary folder and both files are removed after all benchmarks have run.
    std::filesystem::remove_all(files.dir);
    return 0;
}
