// The board under a busy station, in one process: 32 simulated instruments whose rows
// change as a station's do (progress all the time, a phase now and then), told to the
// board by a watch loop like the station's (every 100 ms, only on a change), and 5 pages
// on event streams (raw sockets, each in a thread of its own).
//
// usage: board_bench [SECONDS]     (default 20)
//
// Prints, never checks:
// - the latency from a phase change in the station's state to its event at each page
//   (p50, p95, max), the watch loop's wait of up to 100 ms included;
// - the processor time of the station's side (the simulated state and the watch loop, plus
//   the board's serving threads) with the board and 5 pages, beside the same loop with no
//   watcher; the pages' own reading and parsing is measured in their threads and left out.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "tools/board/board_server.h"

namespace {

using klv::tools::Board;
using klv::tools::BoardSettings;
using klv::tools::SameSnapshot;
using klv::tools::StationPhase;
using klv::tools::StationSnapshot;
using klv::tools::StationWatcher;
using Clock = std::chrono::steady_clock;

constexpr int kInstruments = 32;
constexpr int kPages = 5;

double CpuSeconds(clockid_t clock) {
    timespec t{};
    clock_gettime(clock, &t);
    return t.tv_sec + t.tv_nsec / 1e9;
}

// The station's state: rows that move on, and when each row last changed its phase.
struct Simulated {
    std::mutex mutex;
    std::vector<klv::tools::StationRow> rows;
    std::map<std::pair<int, int>, Clock::time_point> phaseSince;  // (row, phase) -> when

    Simulated() {
        rows.resize(kInstruments);
        for (int i = 0; i < kInstruments; ++i) {
            rows[i].port = "/dev/ttyACM" + std::to_string(i);
            rows[i].serial = "SN" + std::to_string(1000 + i);
            rows[i].model = "4B4C5632";
            rows[i].bytesTotal = 1749000;
        }
    }

    // One step of every instrument: progress, and now and then the next phase.
    void Step(std::mt19937& random) {
        const std::lock_guard<std::mutex> hold(mutex);
        for (int i = 0; i < kInstruments; ++i) {
            klv::tools::StationRow& r = rows[i];
            if (r.phase == StationPhase::Transfer) {
                r.bytesSent = std::min(r.bytesTotal, r.bytesSent + 1024 * (random() % 20));
                r.bytesPerSecond = 90000 + random() % 10000;
            }
            if (random() % 400 == 0) {  // about one phase change every 12 ms over 32 rows
                const int next = (static_cast<int>(r.phase) + 1) % 7;
                r.phase = static_cast<StationPhase>(next);
                r.bytesSent = next == 0 ? 0 : r.bytesSent;
                r.resultCode = next >= 5 ? (next == 5 ? 0 : 3) : -1;
                phaseSince[{i, next}] = Clock::now();
            }
        }
    }

    StationSnapshot Snapshot() {
        const std::lock_guard<std::mutex> hold(mutex);
        StationSnapshot s;
        for (const auto& r : rows) {
            s.rows.push_back({r, ""});
        }
        s.running = kInstruments;
        return s;
    }
};

// Runs the simulated station for seconds, telling watcher (if any) as the station does.
// The processor time of this thread.
double RunStation(Simulated& sim, StationWatcher* watcher, double seconds,
                  std::atomic<bool>& running) {
    std::mt19937 random(7);
    const double cpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const auto end = Clock::now() + std::chrono::duration<double>(seconds);
    StationSnapshot told;
    auto nextWatch = Clock::now();
    while (Clock::now() < end) {
        sim.Step(random);
        if (Clock::now() >= nextWatch) {
            nextWatch += std::chrono::milliseconds(100);
            StationSnapshot now = sim.Snapshot();
            if (watcher != nullptr && !SameSnapshot(now, told)) {
                watcher->Changed(now);
                told = std::move(now);
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    running.store(false);
    return CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
}

// A page: reads the event stream and notes, for each phase it sees change, how long ago
// the change happened in the station's state.
void Page(int port, Simulated& sim, std::atomic<bool>& running, std::vector<double>& latencies,
          double& cpu, std::mutex& resultMutex) {
    const double cpuStart = CpuSeconds(CLOCK_THREAD_CPUTIME_ID);
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("connect");
        return;
    }
    const std::string request = "GET /api/events HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    send(fd, request.data(), request.size(), MSG_NOSIGNAL);
    std::string buffer;
    std::vector<int> known(kInstruments, -1);
    std::vector<double> mine;
    bool first = true;
    while (running.load()) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 200) <= 0) {
            continue;
        }
        char chunk[65536];
        const ssize_t n = recv(fd, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        const auto arrived = Clock::now();
        buffer.append(chunk, static_cast<size_t>(n));
        size_t at = 0;
        while ((at = buffer.find("data: {")) != std::string::npos) {
            const size_t end = buffer.find("\n\n", at);
            if (end == std::string::npos) {
                break;
            }
            const std::string data = buffer.substr(at, end - at);
            buffer.erase(0, end + 2);
            // Each row's phase, in order ("phase":"...").
            static const char* const kNames[] = {
                "found", "connecting", "identified", "transfer", "finishing", "done", "failed"};
            size_t from = 0;
            for (int row = 0; row < kInstruments; ++row) {
                from = data.find("\"phase\":\"", from);
                if (from == std::string::npos) {
                    break;
                }
                from += 9;
                const std::string name = data.substr(from, data.find('"', from) - from);
                const int phase = static_cast<int>(
                    std::find(std::begin(kNames), std::end(kNames), name) - std::begin(kNames));
                if (!first && phase != known[row]) {
                    const std::lock_guard<std::mutex> hold(sim.mutex);
                    const auto since = sim.phaseSince.find({row, phase});
                    if (since != sim.phaseSince.end()) {
                        mine.push_back(
                            std::chrono::duration<double, std::milli>(arrived - since->second)
                                .count());
                    }
                }
                known[row] = phase;
            }
            first = false;
        }
    }
    close(fd);
    const std::lock_guard<std::mutex> hold(resultMutex);
    latencies.insert(latencies.end(), mine.begin(), mine.end());
    cpu += CpuSeconds(CLOCK_THREAD_CPUTIME_ID) - cpuStart;
}

double Percentile(std::vector<double> v, double q) {
    if (v.empty()) {
        return 0;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<size_t>(q * v.size()))];
}

}  // namespace

int main(int argc, char** argv) {
    const double seconds = argc > 1 ? std::atof(argv[1]) : 20.0;

    // Without a board: the station's loop alone.
    double cpuAlone = 0;
    {
        Simulated sim;
        std::atomic<bool> running{true};
        const double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
        RunStation(sim, nullptr, seconds, running);
        cpuAlone = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    }

    // With the board and 5 pages.
    Simulated sim;
    BoardSettings settings;
    settings.station = "bench";
    Board board(settings);
    std::string refusal;
    if (!board.Bind(refusal)) {
        std::fprintf(stderr, "%s\n", refusal.c_str());
        return 1;
    }
    board.Start();
    std::printf("board_bench: the board is on http://127.0.0.1:%d/ while it runs\n", board.Port());
    std::fflush(stdout);
    std::atomic<bool> running{true};
    std::vector<double> latencies;
    double pagesCpu = 0;
    std::mutex resultMutex;
    const double processStart = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID);
    std::vector<std::thread> pages;
    for (int i = 0; i < kPages; ++i) {
        pages.emplace_back(Page, board.Port(), std::ref(sim), std::ref(running),
                           std::ref(latencies), std::ref(pagesCpu), std::ref(resultMutex));
    }
    const double stationCpu = RunStation(sim, &board, seconds, running);
    for (std::thread& t : pages) {
        t.join();
    }
    const double processCpu = CpuSeconds(CLOCK_PROCESS_CPUTIME_ID) - processStart;
    board.End();
    board.Stop();

    std::printf("board_bench: %d instruments, %d pages, %.0f s each run\n", kInstruments, kPages,
                seconds);
    std::printf(
        "phase change -> event at a page: %zu seen, p50 %.1f ms, p95 %.1f ms, max %.1f ms\n",
        latencies.size(), Percentile(latencies, 0.50), Percentile(latencies, 0.95),
        Percentile(latencies, 1.0));
    std::printf("processor time, station loop alone:            %.3f s (%.2f %% of one core)\n",
                cpuAlone, cpuAlone * 100 / seconds);
    std::printf(
        "processor time, station loop + board (5 pages): %.3f s (%.2f %% of one core); "
        "of it the loop %.3f s; the pages' own reading, left out: %.3f s\n",
        processCpu - pagesCpu, (processCpu - pagesCpu) * 100 / seconds, stationCpu, pagesCpu);
    return 0;
}
