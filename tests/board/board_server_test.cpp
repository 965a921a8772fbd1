// The board served on a free port of 127.0.0.1, asked by a plain HTTP client and by raw
// sockets for what no browser sends: a wrong Host, other methods, a header too large, a
// broken request line, a request that never ends, an event stream left behind.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/board/web_client.h"
#include "tools/board/board_server.h"

namespace klv::tools {

namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

using test::Raw;
using test::StatusOf;

// Builds a minimal HTTP/1.1 GET with the Host header copied verbatim, so an empty host gives
// "Host: " with no value; the blank line ends the head and no body follows.
std::string Get(const std::string& path, const std::string& host) {
    return "GET " + path + " HTTP/1.1\r\nHost: " + host + "\r\n\r\n";
}

// Makes n distinct header lines of 8 bytes plus the digits of i; for n = 20000 that is about 249
// kB of head.
std::string ManyHeaders(int n) {
    std::string headers;
    for (int i = 0; i < n; ++i) {
        headers += "X-H" + std::to_string(i) + ": v\r\n";
    }
    return headers;
}

// Builds a one-row snapshot with bytesTotal 10000, so bytesSent 4000 reads back as percent 40.0.
// Only the Done phase fills a result and counts an update, and running drops from 1 to 0 then.
StationSnapshot Snapshot(StationPhase phase, uint64_t sent) {
    StationSnapshot s;
    StationRow r;
    r.port = "/dev/ttyUSB0";
    r.serial = "SN-0042";
    r.model = "4B4C5631";
    r.phase = phase;
    r.bytesSent = sent;
    r.bytesTotal = 10000;
    r.bytesPerSecond = 5000;
    if (phase == StationPhase::Done) {
        r.resultCode = 0;
        r.resultText = "updated";
        s.summary.updated = 1;
    }
    // The row is paired with the slot "A1", which the station JSON reports under "slot".
    s.rows.push_back({r, "A1"});
    s.running = phase == StationPhase::Done ? 0 : 1;
    return s;
}

class BoardServerTest : public testing::Test {
  protected:
    // Each test starts with a board already bound and running on loopback, and TearDown stops it.
    void SetUp() override { Serve(); }
    void TearDown() override { board->Stop(); }

    void Serve(const std::string& address = "127.0.0.1") {
        // Port 0 lets the system choose a free port, and after Bind, Port() reads back the one
        // chosen.
        settings.serve = {address, 0};
        // The package path holds "/home/op" and "secret", which NoFilePathOrSecretInAnyAnswer
        // searches every answer for. The station JSON is expected to show only "demo.klvpkg".
        settings.package = {"/home/op/secret/packages/demo.klvpkg", "R20.07", "ab12cd", "verified",
                            std::nullopt};
        settings.station = "bench-3";
        // The 500 ms read time bounds the slow-client test. The 200 ms heartbeat is what lets an
        // abandoned event stream be noticed.
        settings.readTimeoutMs = 500;
        settings.heartbeatMs = 200;
        // The callback runs on the server's threads, so each filter it records is appended under
        // askedMutex. When historyFails is set, it fails with an error text that names a file
        // path. Otherwise it returns one entry whose serial echoes the filter's serial, or
        // "SN-0042" when none was given.
        settings.history = [this](const HistoryFilter& f, std::vector<HistoryEntry>& entries,
                                  std::string& error) {
            const std::lock_guard<std::mutex> hold(askedMutex);
            asked.push_back(f);
            if (historyFails.load()) {
                error = "/home/op/.local/state/klv/history.sqlite: database is locked";
                return false;
            }
            HistoryEntry e;
            e.attempt.serial = f.serial.empty() ? "SN-0042" : f.serial;
            e.attempt.packageName = "/home/op/secret/packages/demo.klvpkg";
            entries.push_back(e);
            return true;
        };
        // If Bind fails, ASSERT_TRUE returns from Serve only; board is already constructed, so
        // TearDown can still call Stop.
        board = std::make_unique<Board>(settings);
        std::string refusal;
        ASSERT_TRUE(board->Bind(refusal)) << refusal;
        port = board->Port();
        board->Start();
    }
    std::string Host() const { return "127.0.0.1:" + std::to_string(port); }
    test::Client Client() { return test::Client(port); }
    // A raw request's whole answer (the board closes after it).
    std::string Ask(const std::string& request, int ms = 3000) {
        // Each Ask uses a fresh connection, because the board closes after one answer.
        Raw raw(port);
        EXPECT_TRUE(raw.connected);
        raw.Send(request);
        // Reads until the blank line ending the head or until ms pass. The text read so far is
        // returned either way, so a timeout gives whatever arrived.
        raw.ReadUntil("\r\n\r\n", ms);
        return raw.text;
    }

    BoardSettings settings;
    std::unique_ptr<Board> board;
    int port = 0;
    // What the history was asked, from the server's threads.
    std::vector<HistoryFilter> Asked() {
        // Returns a copy taken under the lock, so the caller can inspect it while server threads
        // keep appending.
        const std::lock_guard<std::mutex> hold(askedMutex);
        return asked;
    }
    void ForgetAsked() {
        const std::lock_guard<std::mutex> hold(askedMutex);
        asked.clear();
    }
    // askedMutex guards asked. historyFails is atomic because the test thread sets it while server
    // threads read it inside the callback.
    std::mutex askedMutex;
    std::vector<HistoryFilter> asked;
    std::atomic<bool> historyFails{false};
};

TEST_F(BoardServerTest, ThePageAndTheStationsJson) {
    board->Changed(Snapshot(StationPhase::Transfer, 4000));
    auto client = Client();
    const auto page = client.Get("/");
    ASSERT_TRUE(page);
    EXPECT_EQ(page->status, 200);
    EXPECT_EQ(page->Header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page->body.find("<svg id=\"chart-hours\""), std::string::npos);
    EXPECT_NE(page->body.find("new EventSource(\"/api/events\")"), std::string::npos);
    EXPECT_EQ(page->body.find("http://"), page->body.find("http://www.w3.org/2000/svg"))
        << "the page fetches nothing from elsewhere";
    EXPECT_EQ(page->body.find("https://"), std::string::npos);

    // HEAD on "/" gives the same 200 but no body.
    const auto head = client.Head("/");
    ASSERT_TRUE(head);
    EXPECT_EQ(head->status, 200);
    EXPECT_TRUE(head->body.empty());

    const auto station = client.Get("/api/station");
    ASSERT_TRUE(station);
    EXPECT_EQ(station->status, 200);
    const Json j = Json::parse(station->body);
    EXPECT_EQ(j["rows"][0]["serial"], "SN-0042");
    EXPECT_EQ(j["rows"][0]["slot"], "A1");
    // 4000 of 10000 bytes sent is 40.0 percent.
    EXPECT_DOUBLE_EQ(j["rows"][0]["percent"].get<double>(), 40.0);
    EXPECT_FALSE(j["rows"][0]["started"].is_null());  // the board stamps when it saw it
    // Only the file name of the package path reaches the JSON.
    EXPECT_EQ(j["package"]["name"], "demo.klvpkg");

    // A new Changed replaces the state: Done brings result "updated", counters.updated 1 and an
    // end stamp.
    board->Changed(Snapshot(StationPhase::Done, 10000));
    const Json done = Json::parse(client.Get("/api/station")->body);
    EXPECT_EQ(done["rows"][0]["result"], "updated");
    EXPECT_EQ(done["counters"]["updated"], 1);
    EXPECT_FALSE(done["rows"][0]["ended"].is_null());
}

TEST_F(BoardServerTest, OnlyGetAndHeadAndOnlyItsOwnPaths) {
    auto client = Client();
    // On all four of the board's paths, every other method gets 405 with "Allow: GET, HEAD".
    // Content-Length: 0 keeps each request well formed, so the method alone decides the answer.
    for (const std::string path : {"/", "/api/station", "/api/history", "/api/events"}) {
        for (const std::string method : {"POST", "PUT", "DELETE", "PATCH", "OPTIONS"}) {
            const std::string answer = Ask(method + " " + path + " HTTP/1.1\r\nHost: " + Host() +
                                           "\r\nContent-Length: 0\r\n\r\n");
            EXPECT_EQ(StatusOf(answer), 405) << method << " " << path;
            EXPECT_NE(answer.find("Allow: GET, HEAD"), std::string::npos) << method << " " << path;
        }
    }
    // Near misses, a trailing slash, plain and percent-encoded traversal, and a doubled slash must
    // all end in 404 rather than reach a page or a file.
    for (const std::string path : {"/x", "/api", "/api/station/x", "/index.html", "/api/events/",
                                   "/../../etc/passwd", "/%2e%2e/etc/passwd", "//api/station"}) {
        const auto answer = client.Get(path);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, 404) << path;
    }
}

TEST_F(BoardServerTest, OnALoopbackAddressOnlyTheLoopbackHostNames) {
    struct Case {
        std::string host;
        int status;
    };
    const std::string p = std::to_string(port);
    const std::vector<Case> cases = {
        {"127.0.0.1", 200},
        {"127.0.0.1:" + p, 200},
        {"localhost", 200},
        {"localhost:" + p, 200},
        {"LocalHost:" + p, 200},
        {"[::1]:" + p, 200},
        {"[::1]", 200},
        {"evil.example", 403},
        {"evil.example:" + p, 403},
        {"127.0.0.1.evil.example:" + p, 403},
        {"localhost.evil.example", 403},
        {"127.0.0.1:1", 403},
        {"localhost:" + p + "0", 403},
        {"[::1]:1", 403},
        {"192.168.1.4:" + p, 403},
        {"", 403},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(StatusOf(Ask(Get("/api/station", c.host))), c.status) << "Host: " << c.host;
    }
    // No Host header at all.
    EXPECT_EQ(StatusOf(Ask("GET /api/station HTTP/1.1\r\n\r\n")), 403);
}

TEST_F(BoardServerTest, OnAnAddressGivenForTheNetworkAnyHostName) {
    board->Stop();
    Serve("0.0.0.0");
    EXPECT_EQ(StatusOf(Ask(Get("/api/station", "station-7.line.example:" + std::to_string(port)))),
              200);
}

TEST_F(BoardServerTest, BrokenAndOversizedRequestsAreRefusedAndTheBoardGoesOn) {
    struct Case {
        std::string name;
        std::string request;
    };
    // Each case is either malformed or over some size. None of them may be answered with a
    // success.
    const std::vector<Case> cases = {
        {"a malformed request line", "GARBAGE\r\n\r\n"},
        {"no version", "GET /\r\nHost: 127.0.0.1\r\n\r\n"},
        {"an unknown method", "FETCH / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"a header of 100 kB",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(100000, 'a') + "\r\n\r\n"},
        {"a path of 100 kB",
         "GET /" + std::string(100000, 'a') + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"},
        {"20000 header lines",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + ManyHeaders(20000) + "\r\n"},
        {"a chunked body",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"},
        {"a body too large",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n"},
    };
    // Each case gets its own connection. Within 3 s it must be answered or closed, and the test
    // also requires that this happens within 1 s of sending.
    for (const Case& c : cases) {
        Raw raw(port);
        raw.Send(c.request);
        const auto start = Clock::now();
        EXPECT_TRUE(raw.AnsweredOrClosed(3000)) << c.name;
        const int status = StatusOf(raw.text);
        EXPECT_TRUE(raw.closedByPeer || status >= 400) << c.name;
        // A connection closed with no status line passes, but any status that did arrive must be
        // 400 or higher.
        EXPECT_TRUE(status == 0 || status >= 400) << c.name << ": " << raw.text.substr(0, 80);
        EXPECT_LT(Clock::now() - start, std::chrono::seconds(1)) << c.name;
    }
    // After every case, the board still serves a normal request.
    const auto answer = Client().Get("/api/station");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

TEST_F(BoardServerTest, ASlowClientIsDroppedAfterTheReadTimeAndOthersAreServedMeanwhile) {
    // Three connections stop in the middle of a header, with no line end, so none of their heads
    // ever completes.
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 3; ++i) {
        slow.push_back(std::make_unique<Raw>(port));
        slow.back()->Send("GET /api/station HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Half: ");
    }
    const auto start = Clock::now();
    // A fresh client must be served within 400 ms, before the 500 ms read time, so the half
    // requests cannot be holding every serving thread.
    const auto answer = Client().Get("/api/station");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(400));  // before the time-out
    for (auto& raw : slow) {
        EXPECT_TRUE(raw->AnsweredOrClosed(3000)) << "a half request holds its connection";
        EXPECT_TRUE(raw->closedByPeer || StatusOf(raw->text) == 400) << raw->text;
    }
    // Every half request is dropped, closed or answered 400, within 1.5 s: the 500 ms read time
    // plus slack.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1500));  // 500 ms read time
}

TEST_F(BoardServerTest, TheEventStreamStartsWithThePresentStateAndCarriesEachChange) {
    // The state set before the stream opens must be the stream's first event.
    board->Changed(Snapshot(StationPhase::Transfer, 1000));
    Raw events(port);
    events.Send(Get("/api/events", Host()));
    ASSERT_TRUE(events.ReadUntil("\n\n", 2000));
    ASSERT_TRUE(events.ReadUntil("event: station\ndata: ", 2000)) << events.text;
    // An event ends with "}\n\n": the JSON data closes, and the blank line ends the event.
    ASSERT_TRUE(events.ReadUntil("}\n\n", 2000));
    EXPECT_NE(events.text.find("text/event-stream"), std::string::npos);
    EXPECT_NE(events.text.find("\"bytesSent\":1000"), std::string::npos);

    events.text.clear();
    const auto changed = Clock::now();
    board->Changed(Snapshot(StationPhase::Transfer, 7000));
    ASSERT_TRUE(events.ReadUntil("}\n\n", 2000));
    // The change must arrive within 250 ms of Changed.
    EXPECT_LT(Clock::now() - changed, std::chrono::milliseconds(250));
    EXPECT_NE(events.text.find("\"bytesSent\":7000"), std::string::npos);

    events.text.clear();
    board->Changed(Snapshot(StationPhase::Done, 10000));
    ASSERT_TRUE(events.ReadUntil("}\n\n", 2000));
    EXPECT_NE(events.text.find("\"result\":\"updated\""), std::string::npos);

    // The end: one more state with "ended", the ended event, and the stream closes.
    events.text.clear();
    // End sends one last state carrying "ended":true, then an "ended" event, then closes the
    // response.
    board->End();
    ASSERT_TRUE(events.ReadUntil("event: ended", 2000)) << events.text;
    EXPECT_NE(events.text.find("\"ended\":true"), std::string::npos);
    // "0\r\n\r\n" is the zero-length last chunk of chunked transfer coding.
    ASSERT_TRUE(events.ReadUntil("0\r\n\r\n", 2000)) << "the chunked stream ends";

    // A page opened after the end hears of it at once.
    Raw late(port);
    // A stream opened after End gets the ended event at once, together with the last state, which
    // still carries the Done result.
    late.Send(Get("/api/events", Host()));
    ASSERT_TRUE(late.ReadUntil("event: ended", 2000)) << late.text;
    EXPECT_NE(late.text.find("\"result\":\"updated\""), std::string::npos);
}

TEST_F(BoardServerTest, AStreamLeftBehindIsFreedAndTheNumberOfStreamsIsBounded) {
    {
        // Leaving this scope destroys gone and closes its socket without any request to stop.
        Raw gone(port);
        gone.Send(Get("/api/events", Host()));
        ASSERT_TRUE(gone.ReadUntil("event: station", 2000));
        EXPECT_EQ(board->OpenStreams(), 1);
    }  // the browser goes away without a word
    // Waits up to 3 s, in 20 ms steps, for the open-stream count to fall to 0.
    const auto until = Clock::now() + std::chrono::seconds(3);
    while (board->OpenStreams() > 0 && Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(board->OpenStreams(), 0) << "the idle stream's heartbeat finds it gone";

    std::vector<std::unique_ptr<Raw>> open;
    // Fills every stream slot. Each stream must receive its first event before the next one opens.
    for (int i = 0; i < settings.maxStreams; ++i) {
        open.push_back(std::make_unique<Raw>(port));
        open.back()->Send(Get("/api/events", Host()));
        ASSERT_TRUE(open.back()->ReadUntil("event: station", 2000)) << i;
    }
    // One stream past maxStreams gets 503.
    EXPECT_EQ(StatusOf(Ask(Get("/api/events", Host()))), 503);
    // The threads left still serve the rest.
    const auto answer = Client().Get("/api/station");
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
    // Closes every held stream before TearDown stops the board.
    open.clear();
}

TEST_F(BoardServerTest, HistoryIsAskedWithBoundedLimitsAndBadValuesAreRefused) {
    auto client = Client();
    struct Case {
        std::string query;
        int status;
        int limit;  // what the history was asked for (status 200)
    };
    // No limit means 20, and anything above 200 is cut to 200. A limit of 0, a negative or
    // non-numeric limit, or an empty one gets 400. since accepts a date or a UTC timestamp but not
    // a word. A 129-character serial is refused.
    const std::vector<Case> cases = {
        {"", 200, 20},
        {"?limit=5", 200, 5},
        {"?limit=200", 200, 200},
        {"?limit=100000", 200, 200},
        {"?limit=0", 400, 0},
        {"?limit=-1", 400, 0},
        {"?limit=abc", 400, 0},
        {"?limit=", 400, 0},
        {"?since=2026-12-13", 200, 20},
        {"?since=2026-12-13T07:00:00Z", 200, 20},
        {"?since=yesterday", 400, 0},
        {"?serial=" + std::string(129, 'S'), 400, 0},
    };
    for (const Case& c : cases) {
        ForgetAsked();
        const auto answer = client.Get("/api/history" + c.query);
        ASSERT_TRUE(answer) << c.query;
        EXPECT_EQ(answer->status, c.status) << c.query;
        const std::vector<HistoryFilter> asked = Asked();
        // On 200, the history is asked exactly once with the expected limit. On 400 it is never
        // asked, so refusal happens before the history is reached.
        if (c.status == 200) {
            ASSERT_EQ(asked.size(), 1u) << c.query;
            EXPECT_EQ(asked[0].limit, c.limit) << c.query;
        } else {
            EXPECT_TRUE(asked.empty()) << c.query;
        }
    }
    ForgetAsked();
    // "%20" must reach the filter decoded as a space. A since of year and month only is passed on
    // exactly as given.
    const auto bySerial = client.Get("/api/history?serial=SN%2042&since=2026-12");
    ASSERT_TRUE(bySerial);
    const std::vector<HistoryFilter> asked = Asked();
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].serial, "SN 42");
    EXPECT_EQ(asked[0].since, "2026-12");
    const Json j = Json::parse(bySerial->body);
    EXPECT_TRUE(j["available"].get<bool>());
    // The fake history echoes the filter's serial, so this entry shows that the decoded value was
    // the one used.
    EXPECT_EQ(j["entries"][0]["serial"], "SN 42");
}

TEST_F(BoardServerTest, NoFilePathOrSecretInAnyAnswer) {
    // The Done state puts a result and the package name into the answers searched below.
    board->Changed(Snapshot(StationPhase::Done, 10000));
    auto client = Client();
    std::vector<std::string> bodies;
    // "/api/nothing" adds a 404 body to the bodies checked.
    for (const std::string path : {"/", "/api/station", "/api/history", "/api/nothing"}) {
        const auto answer = client.Get(path);
        ASSERT_TRUE(answer) << path;
        bodies.push_back(answer->body);
    }
    // The failing history's error text holds a file path. The 503 answer must say "available":
    // false without passing that text on.
    historyFails.store(true);
    const auto failed = client.Get("/api/history");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 503);
    EXPECT_FALSE(Json::parse(failed->body)["available"].get<bool>());
    bodies.push_back(failed->body);
    // The event stream read after End is checked as well.
    board->End();
    Raw events(port);
    events.Send(Get("/api/events", Host()));
    events.ReadUntil("event: ended", 2000);
    bodies.push_back(events.text);
    for (const std::string& body : bodies) {
        // These strings come from the package path and the history error set up in Serve.
        EXPECT_EQ(body.find("/home/op"), std::string::npos) << body.substr(0, 200);
        EXPECT_EQ(body.find("secret"), std::string::npos) << body.substr(0, 200);
        EXPECT_EQ(body.find("history.sqlite"), std::string::npos) << body.substr(0, 200);
    }
}

// A board on a port already bound by another must fail. Its refusal must name the --serve option
// with that address and port, say it is in use, and suggest naming another port.
TEST(BoardBind, APortInUseIsRefusedWithWhatToDo) {
    BoardSettings first;
    Board taken(first);
    std::string refusal;
    ASSERT_TRUE(taken.Bind(refusal));
    BoardSettings second;
    second.serve = {"127.0.0.1", taken.Port()};
    Board board(second);
    EXPECT_FALSE(board.Bind(refusal));
    EXPECT_NE(refusal.find("--serve 127.0.0.1:" + std::to_string(taken.Port())), std::string::npos)
        << refusal;
    EXPECT_NE(refusal.find("in use"), std::string::npos) << refusal;
    EXPECT_NE(refusal.find("name another port"), std::string::npos) << refusal;

    BoardSettings elsewhere;
    // Binding an address that no interface of this computer has must also be refused, with a
    // message saying so.
    elsewhere.serve = {"203.0.113.9", 8080};  // not an address of this computer
    Board distant(elsewhere);
    EXPECT_FALSE(distant.Bind(refusal));
    EXPECT_NE(refusal.find("address of this computer"), std::string::npos) << refusal;
}

}  // namespace

}  // namespace klv::tools
