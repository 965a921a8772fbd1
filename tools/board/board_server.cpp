/*
 * Serves a station's board over HTTP: its page, the present state as JSON, the history, and a
 * stream of server-sent events, one per change. The station calls Changed and End, which replace
 * the state and raise its version under the state lock, then wake the streams. Requests and
 * streams call Current, which renders each version's JSON at most once and shares it. Bind makes
 * the server, Start serves, and Stop gives open streams a short time before waking them to end and
 * stopping the server.
 */
#include "tools/board/board_server.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/board/board_answers.h"
#include "tools/board/board_page.h"
#include "tools/board/web_server.h"
#include "tools/records/attempt_record.h"

namespace klv::tools {

namespace {

using Clock = std::chrono::steady_clock;

// The state's JSON as of one change, shared by every request that asks for it.
struct Rendered {
    // Zero is never a state version, because the state's version starts at 1.
    uint64_t version = 0;
    bool ended = false;
    std::shared_ptr<const std::string> json;
};

}  // namespace

struct Board::Impl {
    explicit Impl(BoardSettings s) : settings(std::move(s)), started(UtcTimestamp()) {}

    WebAnswer Answer(const WebRequest& req);
    Rendered Current();
    WebAnswer HistoryAnswer(const WebRequest& req);
    WebAnswer Events();
    void Stream(WebStream& out);

    BoardSettings settings;
    const std::string started;
    std::unique_ptr<WebServer> server;
    bool serving = false;

    // What the station told last; Changed holds this lock only to copy.
    std::mutex mutex;
    std::condition_variable changed;
    StationSnapshot snapshot;
    RowClock clock;  // when each attempt was seen to start and end
    // Starts at 1, so a new stream, whose sent count is 0, is sent the present state at once.
    uint64_t version = 1;
    bool ended = false;
    // Set only by Stop; every stream returns when it next wakes.
    bool stopping = false;

    std::mutex renderedMutex;
    Rendered rendered;

    std::mutex historyMutex;  // one history query at a time
    // Open event streams, counted against settings.maxStreams.
    std::atomic<int> streams{0};
};

Board::Board(BoardSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Board::~Board() {
    Stop();
}

int Board::Port() const {
    return impl_->server ? impl_->server->Port() : 0;
}

int Board::OpenStreams() const {
    return impl_->streams.load();
}

bool Board::Bind(std::string& refusal) {
    Impl& b = *impl_;
    WebServerSettings web;
    web.serve = b.settings.serve;
    web.threads = b.settings.threads;
    web.requestTimeoutMs = b.settings.readTimeoutMs;
    web.writeTimeoutMs = b.settings.writeTimeoutMs;
    web.keepAliveMs = b.settings.keepAliveMs;
    b.server =
        std::make_unique<WebServer>(web, [&b](const WebRequest& req) { return b.Answer(req); });
    if (b.server->Bind(refusal)) {
        return true;
    }
    // When Bind is refused the server is dropped, so Port gives 0 and Start does nothing.
    b.server.reset();
    return false;
}

void Board::Describe(const BoardSettings& settings) {
    Impl& b = *impl_;
    // Only these four settings are replaced; the address, threads and timeouts keep the values
    // given to the constructor.
    b.settings.package = settings.package;
    b.settings.station = settings.station;
    b.settings.confirm = settings.confirm;
    b.settings.history = settings.history;
}

void Board::Start() {
    Impl& b = *impl_;
    // serving keeps a second Start from starting the server again.
    if (b.server && !b.serving) {
        b.serving = true;
        b.server->Start();
    }
}

void Board::Changed(const StationSnapshot& snapshot) {
    Impl& b = *impl_;
    const std::string now = UtcTimestamp();
    {
        const std::lock_guard<std::mutex> hold(b.mutex);
        // Once a snapshot marked ended or End has been seen, later changes are ignored, so a
        // stream's final event stays final.
        if (b.ended) {
            return;
        }
        b.clock.See(snapshot, now);
        b.snapshot = snapshot;
        b.ended = snapshot.ended;
        ++b.version;
    }
    b.changed.notify_all();
}

void Board::End() {
    Impl& b = *impl_;
    {
        const std::lock_guard<std::mutex> hold(b.mutex);
        if (b.ended) {
            return;
        }
        // The last snapshot is marked ended, so each stream sends it with an ended event and then
        // closes.
        b.snapshot.ended = true;
        b.ended = true;
        ++b.version;
    }
    b.changed.notify_all();
}

void Board::Stop(int drainMs) {
    Impl& b = *impl_;
    const auto until = Clock::now() + std::chrono::milliseconds(drainMs);
    // Streams get up to drainMs to finish on their own, checked every 10 ms, before stopping wakes
    // the rest.
    while (b.streams.load() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        const std::lock_guard<std::mutex> hold(b.mutex);
        b.stopping = true;
    }
    b.changed.notify_all();
    if (b.server) {
        b.server->Stop();  // joins every thread of the server, the streams' too
    }
}

// The JSON of the latest change, made once by whichever request asks first.
Rendered Board::Impl::Current() {
    {
        // This is the only place both locks are held, always renderedMutex first.
        const std::lock_guard<std::mutex> hold(renderedMutex);
        const std::lock_guard<std::mutex> holdState(mutex);
        if (rendered.json && rendered.version == version) {
            return rendered;
        }
    }
    // Rendering runs outside both locks, so two requests may render the same version at once, and
    // each returns its own result.
    BoardView view;
    Rendered made;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        view.snapshot = snapshot;
        view.times = clock.Times();
        made.version = version;
        made.ended = ended;
    }
    view.package = settings.package;
    view.station = settings.station;
    view.started = started;
    view.confirm = settings.confirm;
    view.now = UtcTimestamp();
    made.json = std::make_shared<const std::string>(StationJson(view));
    const std::lock_guard<std::mutex> hold(renderedMutex);
    // An older render never replaces a newer cached one: with version 5 cached, a render of
    // version 4 is returned to its caller but not kept.
    if (!rendered.json || rendered.version < made.version) {
        rendered = made;
    }
    return made;
}

WebAnswer Board::Impl::Answer(const WebRequest& req) {
    if (req.path == "/") {
        return PageAnswer(kBoardPage);
    }
    if (req.path == "/api/station") {
        return JsonAnswer(200, *Current().json);
    }
    if (req.path == "/api/history") {
        return HistoryAnswer(req);
    }
    if (req.path == "/api/events") {
        return Events();
    }
    return PlainAnswer(404, "not found");
}

WebAnswer Board::Impl::HistoryAnswer(const WebRequest& req) {
    HistoryFilter filter;
    if (auto refused = ReadHistoryFilter(req, filter)) {
        return *refused;
    }
    if (!settings.history) {
        // With no history source the answer is 200 with available false; a failed read answers 503
        // instead.
        return JsonAnswer(200, R"({"available":false,"entries":[]})");
    }
    std::vector<HistoryEntry> entries;
    std::string error;
    bool read = false;
    {
        const std::lock_guard<std::mutex> hold(historyMutex);
        read = settings.history(filter, entries, error);
    }
    if (!read) {
        // The error names the history's file: not shown here.
        return JsonAnswer(
            503, R"({"available":false,"error":"the history cannot be read now","entries":[]})");
    }
    return JsonAnswer(200, HistoryJson(entries));
}

// One event per change, the present state first; an idle stream sends a comment now and
// then, so that a browser that went away is noticed at the latest then and its thread freed.
WebAnswer Board::Impl::Events() {
    // fetch_add returns the count before this stream. With maxStreams 4 and four streams open it
    // returns 4, so the count is put back and 503 is sent.
    if (streams.fetch_add(1) >= settings.maxStreams) {
        streams.fetch_sub(1);
        return PlainAnswer(503, "too many boards are open on this station; close one and reload");
    }
    // Counted while the answer lives: it is dropped when its stream ends or never starts
    // (HEAD, a client gone before the head was sent).
    auto counted = std::shared_ptr<void>(nullptr, [this](void*) { streams.fetch_sub(1); });
    WebAnswer answer;
    answer.contentType = "text/event-stream";
    // The lambda holds a copy of counted, so the count falls only when the last copy of the stream
    // goes.
    answer.stream = [this, counted](WebStream& out) { Stream(out); };
    return answer;
}

void Board::Impl::Stream(WebStream& out) {
    uint64_t sent = 0;
    for (;;) {
        bool fresh = false;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // wait_for returns false only when the heartbeat time passes with no new version and
            // no stop.
            fresh = changed.wait_for(lock, std::chrono::milliseconds(settings.heartbeatMs),
                                     [&] { return version != sent || stopping; });
            if (stopping) {
                return;
            }
        }
        if (!fresh) {
            if (!out.Write(": still here\n\n")) {
                return;
            }
            continue;
        }
        const Rendered now = Current();
        // The retry line is sent once, at the start, and tells the browser to wait 2000 ms before
        // reconnecting.
        std::string event = (sent == 0 ? "retry: 2000\n" : "") +
                            std::string("event: station\ndata: ") + *now.json + "\n\n";
        // sent takes the version that was actually rendered, which may be newer than the one that
        // woke the wait, so versions in between are skipped.
        sent = now.version;
        if (now.ended) {
            event += "event: ended\ndata: {}\n\n";
        }
        // A failed write means the client is gone; after an ended state the stream closes once
        // that state is sent.
        if (!out.Write(event) || now.ended) {
            return;
        }
    }
}

}  // namespace klv::tools
