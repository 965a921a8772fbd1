/*
 * A polling thread calls Poll about every pollMs. Poll reads the day's LineState on its own
 * connection and builds the /api/line JSON. Only when that JSON differs from the last one, leaving
 * out the clock and the ages, does it store it as a new shared string under a higher version and
 * wake the waiters. Handle routes four paths. /api/line copies the current string under the mutex,
 * and /api/events streams it and each later version as Server-Sent Events. /api/history searches
 * on a second connection guarded by its own mutex. Stop sets stopping, which ends the polling loop
 * and each stream with an ended event, waits up to drainMs for the streams to close, and joins the
 * thread.
 */
#include "tools/board/line_board.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <thread>

#include <nlohmann/json.hpp>

#include "tools/board/board_answers.h"
#include "tools/board/board_json.h"
#include "tools/board/board_page.h"
#include "tools/records/attempt_record.h"

namespace klv::tools {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

// What the pages say while the database does not answer; no address, user or file.
constexpr const char* kNotAnswering = "line database not answering";

// With error_handler_t::replace, invalid UTF-8 in a string is replaced instead of making dump
// throw.
std::string Dump(const Json& json) {
    return json.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// JSON keys are strings, so code 7 with 3 failures becomes {"7": 3}.
Json CountsJson(const DayCounts& counts) {
    Json codes = Json::object();
    for (const auto& [code, n] : counts.failuresByCode) {
        codes[std::to_string(code)] = n;
    }
    return Json{{"updated", counts.updated},
                {"failed", counts.failed},
                {"failuresByCode", codes},
                {"perHour", counts.perHour}};
}

// time_t holds whole seconds, so the milliseconds are always written as .000.
std::string UtcText(std::time_t t) {
    std::tm utc{};
#ifdef _WIN32
    gmtime_s(&utc, &t);
#else
    gmtime_r(&t, &utc);
#endif
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S.000Z", &utc);
    return text;
}

}  // namespace

std::pair<std::string, std::string> LocalDay() {
    const std::time_t now = std::time(nullptr);
    std::tm local{};
#ifdef _WIN32
    localtime_s(&local, &now);
#else
    localtime_r(&now, &local);
#endif
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // -1 lets mktime decide daylight saving for each midnight, so on a day when the clocks change
    // the range is 23 or 25 hours long.
    local.tm_isdst = -1;
    std::tm next = local;
    // mktime normalises a day past the month's end: the 31st of January plus one becomes the 1st
    // of February.
    next.tm_mday += 1;
    const std::time_t start = std::mktime(&local);
    const std::time_t end = std::mktime(&next);
    return {UtcText(start), UtcText(end)};
}

namespace {

Json LineValue(const LineState& state, double goneSeconds, const std::string& day, bool available) {
    Json stations = Json::array();
    for (const StationLive& live : state.stations) {
        // Parsed without exceptions; stateJson that cannot be parsed, or is not an object, becomes
        // an empty object, so the value call below has an object to look in.
        Json station = Json::parse(live.stateJson, nullptr, false);
        if (station.is_discarded() || !station.is_object()) {
            station = Json::object();
        }
        const bool ended = station.value("ended", false) == true;
        // A station with no counts for the day gets an empty DayCounts.
        const auto counts = state.byStation.find(live.station);
        stations.push_back(Json{
            {"station", live.station},
            {"started", live.started.empty() ? Json(nullptr) : Json(live.started)},
            {"lastSeen", live.published},
            {"secondsSinceSeen", live.secondsSince},
            // A station that said it ended is not gone; one that stopped publishing is.
            {"gone", !ended && live.secondsSince > goneSeconds},
            {"ended", ended},
            {"state", station},
            {"today", CountsJson(counts != state.byStation.end() ? counts->second : DayCounts())},
        });
    }
    return Json{
        {"available", available},
        {"error", available ? Json(nullptr) : Json(kNotAnswering)},
        {"now", state.now.empty() ? Json(nullptr) : Json(state.now)},
        {"day", day},
        {"goneAfterSeconds", goneSeconds},
        {"stations", stations},
        {"today", CountsJson(state.line)},
    };
}

// The line as the pages see a change of it: without the clock and the ages, which change
// at every read.
std::string Compared(Json line) {
    // Only the clock and the ages are removed; "gone" stays, so a station crossing goneSeconds
    // still counts as a change.
    line.erase("now");
    for (Json& station : line["stations"]) {
        station.erase("secondsSinceSeen");
    }
    return Dump(line);
}

}  // namespace

std::string LineJson(const LineState& state, double goneSeconds, const std::string& day,
                     bool available) {
    return Dump(LineValue(state, goneSeconds, day, available));
}

struct LineBoard::Impl {
    explicit Impl(LineBoardSettings s) : settings(std::move(s)) {}

    std::string Render(const LineState& read, bool available);
    WebAnswer Events();
    WebAnswer History(const WebRequest& request);

    LineBoardSettings settings;
    std::unique_ptr<LineDatabase> reader;  // the polling thread's
    std::mutex historyMutex;               // one search at a time, on a connection of its own
    std::unique_ptr<LineDatabase> searcher;

    std::mutex mutex;
    std::condition_variable changed;
    // A stream copies this pointer under the mutex and writes after releasing it; Poll may replace
    // json meanwhile without changing the string the stream holds.
    std::shared_ptr<const std::string> json;
    std::string compared;  // json without its "now", to tell a change
    // Raised once per stored change; each stream compares it with the version it sent last.
    uint64_t version = 0;
    bool stopping = false;
    // The last state read successfully; when a read fails, it is shown again with available false.
    LineState last;
    std::thread polling;
    // Raised on a request thread in Events, lowered when a stream ends, and read by Stop and
    // OpenStreams.
    std::atomic<int> streams{0};
};

std::string LineBoard::Impl::Render(const LineState& read, bool available) {
    const auto day = settings.day();
    return LineJson(read, settings.goneSeconds, day.first, available);
}

LineBoard::LineBoard(LineBoardSettings settings)
    : impl_(std::make_unique<Impl>(std::move(settings))) {
    // Until the first Poll, /api/line answers an empty line with available false.
    impl_->json = std::make_shared<const std::string>(impl_->Render(LineState(), false));
}

LineBoard::~LineBoard() {
    Stop();
}

bool LineBoard::Check(DatabaseError& error) {
    Impl& b = *impl_;
    // The connection made here becomes the polling thread's reader, so Poll uses it without
    // connecting again.
    b.reader = ConnectLineDatabase(b.settings.database, error);
    return b.reader && b.reader->CheckSchema(error);
}

void LineBoard::Poll() {
    Impl& b = *impl_;
    DatabaseError error;
    if (!b.reader) {
        // While no connection could be made, each Poll tries again; a failed connect leaves reader
        // null and available false.
        b.reader = ConnectLineDatabase(b.settings.database, error);
    }
    const auto day = b.settings.day();
    LineState read;
    const bool available = b.reader && b.reader->ReadLine(day.first, day.second, read, error);
    std::string json;
    std::string compared;
    {
        const std::lock_guard<std::mutex> hold(b.mutex);
        if (available) {
            b.last = read;
        }
        // Built from last under the mutex, which is also where last is replaced.
        const Json line = LineValue(b.last, b.settings.goneSeconds, day.first, available);
        json = Dump(line);
        compared = Compared(line);
        // When nothing changed, Poll returns without storing json, so /api/line keeps the earlier
        // string with its older now and ages, and streams send only heartbeats.
        if (compared == b.compared) {
            return;
        }
        b.compared = compared;
        b.json = std::make_shared<const std::string>(std::move(json));
        ++b.version;
    }
    b.changed.notify_all();
}

void LineBoard::Start() {
    Impl& b = *impl_;
    if (b.polling.joinable()) {
        return;
    }
    b.polling = std::thread([this, &b] {
        for (;;) {
            // next is taken before Poll, so polls start pollMs apart; a read slower than pollMs
            // leaves next in the past and the next poll starts at once.
            const auto next = Clock::now() + std::chrono::milliseconds(b.settings.pollMs);
            Poll();
            std::unique_lock<std::mutex> lock(b.mutex);
            // Returns true only when stopping is set; a timeout moves on to the next poll.
            if (b.changed.wait_until(lock, next, [&b] { return b.stopping; })) {
                return;
            }
        }
    });
}

void LineBoard::Stop(int drainMs) {
    Impl& b = *impl_;
    {
        const std::lock_guard<std::mutex> hold(b.mutex);
        // A second Stop, such as the destructor's after an explicit one, returns at once.
        if (b.stopping) {
            return;
        }
        b.stopping = true;
    }
    b.changed.notify_all();
    const auto until = Clock::now() + std::chrono::milliseconds(drainMs);
    // Each open stream sees stopping, writes its ended event and lowers the count; this waits for
    // that, checking every 10 ms; with drainMs 0 it does not wait.
    while (b.streams.load() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (b.polling.joinable()) {
        b.polling.join();
    }
}

int LineBoard::OpenStreams() const {
    return impl_->streams.load();
}

WebAnswer LineBoard::Handle(const WebRequest& request) {
    Impl& b = *impl_;
    if (request.path == "/") {
        return PageAnswer(kLinePage);
    }
    if (request.path == "/api/line") {
        const std::lock_guard<std::mutex> hold(b.mutex);
        return JsonAnswer(200, *b.json);
    }
    if (request.path == "/api/history") {
        return b.History(request);
    }
    if (request.path == "/api/events") {
        return b.Events();
    }
    return PlainAnswer(404, "not found");
}

WebAnswer LineBoard::Impl::History(const WebRequest& request) {
    HistoryFilter filter;
    if (auto refused = ReadHistoryFilter(request, filter)) {
        return *refused;
    }
    std::vector<HistoryEntry> entries;
    DatabaseError error;
    bool read = false;
    {
        // Searches run one at a time; a second one waits here for the first to finish.
        const std::lock_guard<std::mutex> hold(historyMutex);
        if (!searcher) {
            searcher = ConnectLineDatabase(settings.database, error);
        }
        read = searcher && searcher->Query(filter, entries, error);
    }
    if (!read) {
        // The error names the database: not shown here.
        // A since of the right shape that is no time (month 13) is refused by the server.
        if (error.problem == DatabaseProblem::Failed && !filter.since.empty()) {
            return PlainAnswer(400, "since: a UTC time such as 2026-12-13T08:00:00Z, or its start");
        }
        return JsonAnswer(
            503,
            Dump(Json{{"available", false}, {"error", kNotAnswering}, {"entries", Json::array()}}));
    }
    return JsonAnswer(200, HistoryJson(entries));
}

// The line's state first, then each change; an idle stream sends a comment now and then,
// so that a browser that went away is noticed and its thread freed.
WebAnswer LineBoard::Impl::Events() {
    // fetch_add returns the count before this stream: with maxStreams 8, the ninth sees 8, is
    // refused, and takes its increment back.
    if (streams.fetch_add(1) >= settings.maxStreams) {
        streams.fetch_sub(1);
        return PlainAnswer(503, "too many line boards are open; close one and reload");
    }
    WebAnswer answer;
    answer.contentType = "text/event-stream";
    answer.stream = [this](WebStream& out) {
        // Lowers the count on every return from the stream, however it ends.
        struct Count {
            std::atomic<int>& n;
            ~Count() { n.fetch_sub(1); }
        } count{streams};
        uint64_t sent = 0;
        // Makes the wait's condition true at once, so a new stream gets the current line without
        // waiting for a change.
        bool first = true;
        for (;;) {
            std::shared_ptr<const std::string> now;
            bool ending = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                // fresh is false when the heartbeat time passes with no new version and no stop;
                // then now stays null and a comment is sent.
                const bool fresh =
                    changed.wait_for(lock, std::chrono::milliseconds(settings.heartbeatMs),
                                     [&] { return version != sent || stopping || first; });
                ending = stopping;
                if (fresh && !ending) {
                    now = json;
                    sent = version;
                }
            }
            if (ending) {
                // The stream ends after this whatever Write returns.
                out.Write("event: ended\ndata: {}\n\n");
                return;
            }
            if (!now) {
                // Lines starting with a colon are SSE comments that the browser ignores; a failed
                // write means the client is gone and frees its thread.
                if (!out.Write(": still here\n\n")) {
                    return;
                }
                continue;
            }
            // retry is sent only with the first event and tells EventSource to wait 2000 ms before
            // reconnecting.
            const std::string event =
                (first ? "retry: 2000\n" : "") + std::string("event: line\ndata: ") + *now + "\n\n";
            first = false;
            if (!out.Write(event)) {
                return;
            }
        }
    };
    return answer;
}

}  // namespace klv::tools
