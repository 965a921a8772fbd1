#include "tools/board/board_server.h"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "tools/board/board_page.h"
#include "tools/records/attempt_record.h"

namespace klv::tools {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kDefaultHistoryLimit = 20;
constexpr int kMaxHistoryLimit = 200;
constexpr size_t kMaxSerialLength = 128;
constexpr size_t kMaxSinceLength = 32;
// No browser sends more; the library takes any number, so they are counted here.
constexpr size_t kMaxHeaders = 100;

// The state's JSON as of one change, shared by every request that asks for it.
struct Rendered {
    uint64_t version = 0;
    bool ended = false;
    std::shared_ptr<const std::string> json;
};

void Plain(httplib::Response& res, int status, const std::string& text) {
    res.status = status;
    res.set_content(text + "\n", "text/plain; charset=utf-8");
}

bool SinceLooksRight(const std::string& since) {
    if (since.size() > kMaxSinceLength) {
        return false;
    }
    for (const char c : since) {
        if (!((c >= '0' && c <= '9') || c == '-' || c == ':' || c == 'T' || c == '.' || c == 'Z')) {
            return false;
        }
    }
    return true;
}

}  // namespace

struct Board::Impl {
    explicit Impl(BoardSettings s) : settings(std::move(s)), started(UtcTimestamp()) {}

    void Route();
    Rendered Current();
    void Serve(const httplib::Request& req, httplib::Response& res);
    void Station(httplib::Response& res);
    void HistoryAnswer(const httplib::Request& req, httplib::Response& res);
    void Events(httplib::Response& res);

    BoardSettings settings;
    const std::string started;
    httplib::Server server;
    std::thread serving;
    std::atomic<bool> listenEnded{false};
    int port = 0;
    bool loopback = true;

    // What the station told last; Changed holds this lock only to copy.
    std::mutex mutex;
    std::condition_variable changed;
    StationSnapshot snapshot;
    std::vector<RowTimes> times;
    uint64_t version = 1;
    bool ended = false;
    bool stopping = false;

    std::mutex renderedMutex;
    Rendered rendered;

    std::mutex historyMutex;  // one history query at a time
    std::atomic<int> streams{0};
};

Board::Board(BoardSettings settings) : impl_(std::make_unique<Impl>(std::move(settings))) {}

Board::~Board() {
    Stop();
}

int Board::Port() const {
    return impl_->port;
}

int Board::OpenStreams() const {
    return impl_->streams.load();
}

bool Board::Bind(std::string& refusal) {
    Impl& b = *impl_;
    b.loopback = IsLoopbackAddress(b.settings.serve.address);
    b.Route();
    errno = 0;
    if (b.settings.serve.port == 0) {
        b.port = b.server.bind_to_any_port(b.settings.serve.address);
    } else if (b.server.bind_to_port(b.settings.serve.address, b.settings.serve.port)) {
        b.port = b.settings.serve.port;
    }
    if (b.port > 0) {
        return true;
    }
    const int error = errno;
    const std::string where = "--serve " + AddressWithPort(b.settings.serve);
    if (error == EADDRINUSE) {
        refusal = where +
                  ": the port is in use by another program; name another port, e.g. --serve " +
                  std::to_string(b.settings.serve.port == 65535 ? 8080 : b.settings.serve.port + 1);
    } else if (error == EACCES) {
        refusal = where + ": this user may not use ports below 1024; name a port from 1024 up";
    } else {
        refusal = where + ": the board cannot be served there" +
                  (error != 0 ? " (" + std::string(std::strerror(error)) + ")" : std::string()) +
                  "; name an address of this computer, or leave the address out for this "
                  "computer only";
    }
    return false;
}

void Board::Describe(const BoardSettings& settings) {
    Impl& b = *impl_;
    b.settings.package = settings.package;
    b.settings.station = settings.station;
    b.settings.confirm = settings.confirm;
    b.settings.history = settings.history;
}

void Board::Start() {
    Impl& b = *impl_;
    if (b.port == 0 || b.serving.joinable()) {
        return;
    }
    b.serving = std::thread([&b] {
        b.server.listen_after_bind();
        b.listenEnded.store(true);
    });
    // A stop before the server runs would be lost (and its accept never end).
    while (!b.server.is_running() && !b.listenEnded.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void Board::Changed(const StationSnapshot& snapshot) {
    Impl& b = *impl_;
    const std::string now = UtcTimestamp();
    {
        const std::lock_guard<std::mutex> hold(b.mutex);
        if (b.ended) {
            return;
        }
        b.times.resize(snapshot.rows.size());
        for (size_t i = 0; i < snapshot.rows.size(); ++i) {
            RowTimes& t = b.times[i];
            if (t.started.empty()) {
                t.started = now;
            }
            if (t.ended.empty() && snapshot.rows[i].row.resultCode >= 0) {
                t.ended = now;
            }
        }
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
        b.snapshot.ended = true;
        b.ended = true;
        ++b.version;
    }
    b.changed.notify_all();
}

void Board::Stop(int drainMs) {
    Impl& b = *impl_;
    const auto until = Clock::now() + std::chrono::milliseconds(drainMs);
    while (b.streams.load() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        const std::lock_guard<std::mutex> hold(b.mutex);
        b.stopping = true;
    }
    b.changed.notify_all();
    if (b.port > 0 && !b.serving.joinable()) {
        Start();  // bound but never served: so that stopping closes the socket
    }
    b.server.stop();
    if (b.serving.joinable()) {
        b.serving.join();
    }
}

// The JSON of the latest change, made once by whichever request asks first.
Rendered Board::Impl::Current() {
    {
        const std::lock_guard<std::mutex> hold(renderedMutex);
        const std::lock_guard<std::mutex> holdState(mutex);
        if (rendered.json && rendered.version == version) {
            return rendered;
        }
    }
    BoardView view;
    Rendered made;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        view.snapshot = snapshot;
        view.times = times;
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
    if (!rendered.json || rendered.version < made.version) {
        rendered = made;
    }
    return made;
}

void Board::Impl::Route() {
    server.new_task_queue = [this] {
        return new httplib::ThreadPool(static_cast<size_t>(settings.threads));
    };
    const auto seconds = [](int ms) { return static_cast<time_t>(ms / 1000); };
    const auto micros = [](int ms) { return static_cast<time_t>((ms % 1000) * 1000); };
    server.set_read_timeout(seconds(settings.readTimeoutMs), micros(settings.readTimeoutMs));
    server.set_write_timeout(seconds(settings.writeTimeoutMs), micros(settings.writeTimeoutMs));
    server.set_keep_alive_timeout(std::max<time_t>(1, seconds(settings.keepAliveMs)));
    server.set_keep_alive_max_count(20);
    server.set_payload_max_length(1024);
    // The library's own options share the port with any later server (SO_REUSEPORT): a
    // second station on the same port must be refused instead.
    server.set_socket_options([](socket_t sock) {
        const int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
    });
    server.set_default_headers({
        {"Cache-Control", "no-store"},
        {"X-Content-Type-Options", "nosniff"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Frame-Options", "DENY"},
    });
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        if (loopback && !HostAllowed(req.get_header_value("Host"), port)) {
            Plain(res, 403, "this board answers only requests for 127.0.0.1, localhost or [::1]");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.headers.size() > kMaxHeaders) {
            res.set_header("Connection", "close");
            Plain(res, 431, "too many header lines");
            return httplib::Server::HandlerResponse::Handled;
        }
        if ((req.has_header("Content-Length") && req.get_header_value("Content-Length") != "0") ||
            req.has_header("Transfer-Encoding")) {
            res.set_header("Connection", "close");
            Plain(res, 413, "the board takes no request body");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (req.method != "GET" && req.method != "HEAD") {
            res.set_header("Allow", "GET, HEAD");
            res.set_header("Connection", "close");
            Plain(res, 405, "the board is read-only: GET and HEAD only");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    server.set_error_handler([](const httplib::Request&, httplib::Response& res) {
        if (res.body.empty()) {
            Plain(res, res.status, res.status == 404 ? "not found" : "refused");
        }
    });
    server.Get("/", [](const httplib::Request&, httplib::Response& res) {
        res.set_header("Content-Security-Policy",
                       "default-src 'none'; script-src 'unsafe-inline'; style-src "
                       "'unsafe-inline'; connect-src 'self'; img-src data:; base-uri 'none'; "
                       "form-action 'none'; frame-ancestors 'none'");
        res.set_content(kBoardPage, "text/html; charset=utf-8");
    });
    server.Get("/api/station",
               [this](const httplib::Request&, httplib::Response& res) { Station(res); });
    server.Get("/api/history", [this](const httplib::Request& req, httplib::Response& res) {
        HistoryAnswer(req, res);
    });
    server.Get("/api/events",
               [this](const httplib::Request&, httplib::Response& res) { Events(res); });
}

void Board::Impl::Station(httplib::Response& res) {
    res.set_content(*Current().json, "application/json; charset=utf-8");
}

void Board::Impl::HistoryAnswer(const httplib::Request& req, httplib::Response& res) {
    HistoryFilter filter;
    filter.serial = req.get_param_value("serial");
    filter.since = req.get_param_value("since");
    filter.limit = kDefaultHistoryLimit;
    if (filter.serial.size() > kMaxSerialLength) {
        Plain(res, 400, "serial: at most 128 characters");
        return;
    }
    if (!SinceLooksRight(filter.since)) {
        Plain(res, 400, "since: a UTC time such as 2026-12-13T08:00:00Z, or its start");
        return;
    }
    if (req.has_param("limit")) {
        const std::string limit = req.get_param_value("limit");
        if (limit.empty() || limit.size() > 6 ||
            limit.find_first_not_of("0123456789") != std::string::npos || std::stoi(limit) < 1) {
            Plain(res, 400, "limit: a number from 1 to 200");
            return;
        }
        filter.limit = std::min(std::stoi(limit), kMaxHistoryLimit);
    }
    if (!settings.history) {
        res.set_content(R"({"available":false,"entries":[]})", "application/json; charset=utf-8");
        return;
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
        res.status = 503;
        res.set_content(
            R"({"available":false,"error":"the history cannot be read now","entries":[]})",
            "application/json; charset=utf-8");
        return;
    }
    res.set_content(HistoryJson(entries), "application/json; charset=utf-8");
}

// One event per change, the present state first; an idle stream sends a comment now and
// then, so that a browser that went away is noticed at the latest then and its thread freed.
void Board::Impl::Events(httplib::Response& res) {
    if (streams.fetch_add(1) >= settings.maxStreams) {
        streams.fetch_sub(1);
        Plain(res, 503, "too many boards are open on this station; close one and reload");
        return;
    }
    auto sent = std::make_shared<uint64_t>(0);
    res.set_chunked_content_provider(
        "text/event-stream",
        [this, sent](size_t, httplib::DataSink& sink) {
            bool fresh = false;
            {
                std::unique_lock<std::mutex> lock(mutex);
                fresh = changed.wait_for(lock, std::chrono::milliseconds(settings.heartbeatMs),
                                         [&] { return version != *sent || stopping; });
                if (stopping) {
                    return false;
                }
            }
            if (!fresh) {
                static const std::string kKeep = ": still here\n\n";
                return sink.write(kKeep.data(), kKeep.size());
            }
            const Rendered now = Current();
            std::string event = (*sent == 0 ? "retry: 2000\n" : "") +
                                std::string("event: station\ndata: ") + *now.json + "\n\n";
            *sent = now.version;
            if (now.ended) {
                event += "event: ended\ndata: {}\n\n";
            }
            if (!sink.write(event.data(), event.size())) {
                return false;
            }
            if (now.ended) {
                sink.done();
            }
            return true;
        },
        [this](bool) { streams.fetch_sub(1); });
}

}  // namespace klv::tools
