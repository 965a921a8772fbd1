// The boards' web server alone, with a handler of the test's own: the limits it keeps
// whatever the handler does — the whole request within its time, a bounded number of
// threads that slow clients cannot hold for ever, keep-alive up to a count, the framing of
// streams, the same safe headers on every answer, and a stop that ends everything.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/board/web_client.h"
#include "tools/board/web_server.h"

namespace klv::tools {

namespace {

using Clock = std::chrono::steady_clock;
using test::Raw;
using test::StatusOf;

std::string Get(const std::string& path, const std::string& version = "HTTP/1.1") {
    return "GET " + path + " " + version + "\r\nHost: 127.0.0.1\r\n\r\n";
}

// Each test changes settings first and then calls Serve. Serve starts the server with a handler
// that records every request it reaches and answers according to the path.
class WebServerTest : public testing::Test {
  protected:
    // Stopping here ends the server's threads before the fixture's members go, since the handler
    // and the stream lambdas capture this.
    void TearDown() override {
        if (server) {
            server->Stop();
        }
    }

    // Serve must come after any change to settings. Port is read only after Bind has succeeded and
    // Start comes last, so the tests connect to the port that was actually bound.
    void Serve() {
        server = std::make_unique<WebServer>(settings, [this](const WebRequest& req) {
            {
                // The handler runs on the server's threads, so the record of requests is guarded
                // by seenMutex, the same lock Seen takes.
                const std::lock_guard<std::mutex> hold(seenMutex);
                seen.push_back(req);
            }
            WebAnswer answer;
            answer.contentType = "text/plain";
            // Only /missing sets a status. Every other path keeps the WebAnswer default, which the
            // tests expect to be 200.
            if (req.path == "/stream") {
                // Writes until the client or the server is gone.
                answer.stream = [this](WebStream& out) {
                    // The counter tells the stop test how many handlers are still inside a stream.
                    // The loop ends only when Write returns false.
                    ++streaming;
                    while (out.Write("tick\n")) {
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                    }
                    --streaming;
                };
            } else if (req.path == "/three") {
                answer.stream = [](WebStream& out) {
                    out.Write("one");
                    // With chunked framing a chunk of size zero marks the end, so the stream test
                    // expects this write to leave no chunk at all.
                    out.Write("");  // nothing: must not end the chunked stream early
                    out.Write("two");
                    out.Write("three");
                };
            } else if (req.path == "/missing") {
                answer.status = 404;
                answer.body = "not here";
            } else {
                answer.body = "hello";
            }
            return answer;
        });
        std::string refusal;
        ASSERT_TRUE(server->Bind(refusal)) << refusal;
        port = server->Port();
        server->Start();
    }
    // Returns a copy, so a test can inspect it while handlers may still be appending under the
    // lock.
    std::vector<WebRequest> Seen() {
        const std::lock_guard<std::mutex> hold(seenMutex);
        return seen;
    }

    WebServerSettings settings;
    std::unique_ptr<WebServer> server;
    int port = 0;
    std::atomic<int> streaming{0};
    std::mutex seenMutex;
    std::vector<WebRequest> seen;
};

TEST_F(WebServerTest, EveryAnswerHasTheSafeHeadersTheHandlersAndTheRefusals) {
    // The short request time bounds the "half a request" case. It never sends the blank line, so
    // its 400 can only come once the 300 ms are up, well inside the 3 s read.
    settings.requestTimeoutMs = 300;
    Serve();
    struct Case {
        std::string name;
        std::string request;
        int status;
    };
    // The 414 case ends after the request line without a blank line, so it must be refused from
    // the length alone.
    const std::vector<Case> cases = {
        {"the handler's answer", Get("/"), 200},
        {"the handler's 404", Get("/missing"), 404},
        {"a foreign Host", "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n", 403},
        {"POST", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 405},
        {"a body", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 5\r\n\r\nhello", 413},
        {"a request line of 20 kB", "GET /" + std::string(20000, 'a') + " HTTP/1.1\r\n", 414},
        {"a header of 20 kB",
         "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + std::string(20000, 'a') + "\r\n\r\n",
         431},
        {"a malformed request line", "GARBAGE\r\n\r\n", 400},
        {"half a request", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n", 400},
    };
    // Each case uses a fresh connection, so a refusal that closes its connection cannot affect the
    // next case.
    for (const Case& c : cases) {
        Raw raw(port);
        raw.Send(c.request);
        // Reading up to the end of the head is enough, because only the status line and the
        // headers are checked.
        ASSERT_TRUE(raw.ReadUntil("\r\n\r\n", 3000)) << c.name;
        EXPECT_EQ(StatusOf(raw.text), c.status) << c.name << ": " << raw.text.substr(0, 80);
        for (const std::string header :
             {"Cache-Control: no-store", "X-Content-Type-Options: nosniff", "X-Frame-Options: DENY",
              "Referrer-Policy: no-referrer"}) {
            // CRLF is required on both sides, so each header must be a whole line of its own
            // rather than part of a longer value.
            EXPECT_NE(raw.text.find("\r\n" + header + "\r\n"), std::string::npos)
                << c.name << ": " << header;
        }
        if (c.status == 405) {
            EXPECT_NE(raw.text.find("\r\nAllow: GET, HEAD\r\n"), std::string::npos);
        }
    }
    // The refusals never reached the handler.
    ASSERT_EQ(Seen().size(), 2u);
}

// The limit counts Host as a line: 100 header lines are served and 101 get 431.
TEST_F(WebServerTest, TooManyHeaderLinesAreRefusedEvenWhenTheyAreShort) {
    Serve();
    for (const int lines : {100, 101}) {
        std::string request = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n";
        // Host plus X1 to X(lines-1) makes lines in all. For example, with lines = 101 the request
        // carries Host and X1 to X100.
        for (int i = 1; i < lines; ++i) {  // Host is one of them
            request.append("X").append(std::to_string(i)).append(": v\r\n");
        }
        Raw raw(port);
        raw.Send(request + "\r\n");
        ASSERT_TRUE(raw.ReadUntil("\r\n\r\n", 3000)) << lines;
        EXPECT_EQ(StatusOf(raw.text), lines > 100 ? 431 : 200) << lines;
    }
}

// A client that sends a header line now and then, each well within any per-read limit,
// must not hold its thread beyond the time for the whole request.
TEST_F(WebServerTest, AWholeRequestMustArriveInTimeHoweverItTrickles) {
    settings.requestTimeoutMs = 500;
    // With a single thread, the trickling client holds the only worker, so a slow trickle would
    // block everyone.
    settings.threads = 1;
    Serve();
    Raw trickle(port);
    const auto start = Clock::now();
    trickle.Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    bool answered = false;
    // Each round adds one header and waits 100 ms, so 30 rounds would take about 3 s. The 500 ms
    // request time should end it around the fifth round.
    for (int i = 0; i < 30 && !answered; ++i) {
        trickle.Send("X-Line-" + std::to_string(i) + ": v\r\n");
        answered = trickle.AnsweredOrClosed(100);
    }
    const auto took = Clock::now() - start;
    EXPECT_TRUE(answered) << "a trickling client held the thread for 3 s";
    // The server may close the connection or answer 400; either counts as having dealt with the
    // trickle.
    EXPECT_TRUE(trickle.closedByPeer || StatusOf(trickle.text) == 400) << trickle.text;
    // The lower bound, with 50 ms of slack, shows the server waited the full request time rather
    // than cutting it short.
    EXPECT_GE(took, std::chrono::milliseconds(450));
    EXPECT_LT(took, std::chrono::milliseconds(1500));
    // The one thread is free again.
    const auto answer = test::Client(port).Get("/");
    // A 200 on a new connection shows the single thread was released.
    ASSERT_TRUE(answer);
    EXPECT_EQ(answer->status, 200);
}

// Every thread held by a slow client: the next request waits, but only until their time is
// up, never for ever.
TEST_F(WebServerTest, SlowClientsHoldTheThreadsOnlyForTheRequestTime) {
    settings.requestTimeoutMs = 400;
    // Two threads, each taken by a head that never ends with a blank line.
    settings.threads = 2;
    Serve();
    std::vector<std::unique_ptr<Raw>> slow;
    for (int i = 0; i < 2; ++i) {
        slow.push_back(std::make_unique<Raw>(port));
        slow.back()->Send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n");
    }
    // The pause lets both slow connections be picked up before the third one arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));  // both are taken
    const auto start = Clock::now();
    Raw next(port);
    next.Send(Get("/"));
    ASSERT_TRUE(next.ReadUntil("hello", 3000)) << next.text;
    // A 400 ms request time frees a thread, and the rest of the 1200 ms allows for scheduling.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1200));
}

TEST_F(WebServerTest, KeepAliveServesUpToTheCountThenCloses) {
    // After three requests the connection is closed, and an idle connection waits at most 300 ms.
    settings.maxRequestsPerConnection = 3;
    settings.keepAliveMs = 300;
    Serve();
    Raw raw(port);
    for (int i = 1; i <= 3; ++i) {
        raw.text.clear();
        raw.Send(Get("/"));
        ASSERT_TRUE(raw.ReadUntil("hello", 2000)) << i;
        // The first two answers promise keep-alive; the third announces the close.
        EXPECT_NE(raw.text.find(i < 3 ? "Connection: keep-alive" : "Connection: close"),
                  std::string::npos)
            << i << ": " << raw.text;
    }
    EXPECT_TRUE(raw.ReadToClose(1000)) << "closed after the third";

    // An idle connection is closed after the keep-alive time.
    Raw idle(port);
    idle.Send(Get("/"));
    ASSERT_TRUE(idle.ReadUntil("hello", 2000));
    const auto start = Clock::now();
    EXPECT_TRUE(idle.ReadToClose(2000));
    // The 1000 ms bound leaves room above the 300 ms keep-alive time.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));

    // Two requests in one go are both answered, in order.
    Raw pipelined(port);
    // Both requests go out in a single write. Reading until "not here" shows the second one was
    // parsed from the leftover bytes.
    pipelined.Send(Get("/") + Get("/missing"));
    ASSERT_TRUE(pipelined.ReadUntil("not here", 2000)) << pipelined.text;
    EXPECT_LT(pipelined.text.find("hello"), pipelined.text.find("not here"));
}

TEST_F(WebServerTest, HeadGetsTheHeadersOnlyStreamsIncluded) {
    Serve();
    // Both the plain answer and the stream must end exactly at the blank line, with no body and no
    // chunks.
    for (const std::string path : {"/", "/three"}) {
        Raw raw(port);
        // Connection: close lets ReadToClose collect the whole answer.
        raw.Send("HEAD " + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
        raw.ReadToClose(2000);
        EXPECT_EQ(StatusOf(raw.text), 200) << path;
        EXPECT_EQ(raw.text.size(), raw.text.find("\r\n\r\n") + 4) << path << ": " << raw.text;
    }
    Raw raw(port);
    raw.Send("HEAD / HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    raw.ReadToClose(2000);
    // HEAD still reports the length of the five-byte body a GET would send.
    EXPECT_NE(raw.text.find("Content-Length: 5\r\n"), std::string::npos) << raw.text;
}

TEST_F(WebServerTest, StreamsAreChunkedForHttp11AndEndedByTheCloseForHttp10) {
    Serve();
    Raw chunked(port);
    chunked.Send(Get("/three"));
    EXPECT_TRUE(chunked.ReadToClose(2000));
    EXPECT_NE(chunked.text.find("Transfer-Encoding: chunked\r\n"), std::string::npos);
    const std::string body = chunked.text.substr(chunked.text.find("\r\n\r\n") + 4);
    // Chunk sizes are hex: 3 for "one", 3 for "two", 5 for "three", then "0\r\n\r\n" ends the
    // stream. The empty write left nothing between them.
    EXPECT_EQ(body, "3\r\none\r\n3\r\ntwo\r\n5\r\nthree\r\n0\r\n\r\n");

    Raw plain(port);
    // HTTP/1.0 has no chunked encoding, so the bare bytes are sent and the close marks the end.
    plain.Send(Get("/three", "HTTP/1.0"));
    EXPECT_TRUE(plain.ReadToClose(2000));
    EXPECT_EQ(plain.text.find("Transfer-Encoding"), std::string::npos) << plain.text;
    EXPECT_EQ(plain.text.substr(plain.text.find("\r\n\r\n") + 4), "onetwothree");
}

TEST_F(WebServerTest, QueryAndPathAreDecoded) {
    Serve();
    test::Client client(port);
    // %20 in the path becomes a space. In the query, + becomes a space and %21 becomes "!". The
    // name %41 decodes to "A", while "%zz" is not a valid escape and is kept as it came.
    ASSERT_TRUE(client.Get("/a%20b/c?x=1&x=2&y=p+q%21&z&%41=%zz"));
    const std::vector<WebRequest> seen = Seen();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "GET");
    EXPECT_EQ(seen[0].path, "/a b/c");
    EXPECT_EQ(seen[0].Param("x"), "1");  // the first of a name
    EXPECT_EQ(seen[0].Param("y"), "p q!");
    EXPECT_TRUE(seen[0].Has("z"));
    EXPECT_EQ(seen[0].Param("z"), "");
    EXPECT_EQ(seen[0].Param("A"), "%zz");  // not an escape: as it came
    EXPECT_FALSE(seen[0].Has("w"));
}

TEST_F(WebServerTest, StopEndsStreamsAndConnectionsAndJoinsEveryThread) {
    // Both times are 10 s, so within the one-second bound only Stop can end these connections.
    settings.requestTimeoutMs = 10000;
    settings.keepAliveMs = 10000;
    Serve();
    std::vector<std::unique_ptr<Raw>> clients;
    for (int i = 0; i < 2; ++i) {
        clients.push_back(std::make_unique<Raw>(port));
        clients.back()->Send(Get("/stream"));
        ASSERT_TRUE(clients.back()->ReadUntil("tick", 2000));
    }
    clients.push_back(std::make_unique<Raw>(port));  // idle after one answer
    clients.back()->Send(Get("/"));
    ASSERT_TRUE(clients.back()->ReadUntil("hello", 2000));
    clients.push_back(std::make_unique<Raw>(port));  // in the middle of its request
    clients.back()->Send("GET / HTTP/1.1\r\n");
    clients.push_back(std::make_unique<Raw>(port));  // connected, nothing sent
    // The pause lets the server take up every connection before the count of streams is checked.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(streaming.load(), 2);

    const auto start = Clock::now();
    server->Stop();
    // Stop must finish well under the 10 s times, even with two streams still writing.
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(1000));
    // Both stream handlers left their loops before Stop returned, because their writes began to
    // fail.
    EXPECT_EQ(streaming.load(), 0);
    for (size_t i = 0; i < clients.size(); ++i) {
        EXPECT_TRUE(clients[i]->ReadToClose(2000)) << i;
    }
    Raw after(port);
    // After Stop any one of connect, send or read may fail, but none of them may bring an answer.
    EXPECT_FALSE(after.connected && after.Send(Get("/")) && after.ReadUntil("hello", 500));
    server->Stop();  // twice is harmless
}

TEST(WebServerBind, ASecondServerOnThePortIsRefusedAndAStoppedOnesPortIsFree) {
    WebServerSettings first;
    WebServer taken(first, [](const WebRequest&) { return WebAnswer{}; });
    std::string refusal;
    ASSERT_TRUE(taken.Bind(refusal)) << refusal;
    taken.Start();
    WebServerSettings second;
    // The second server asks for the first one's address and port explicitly.
    second.serve = {"127.0.0.1", taken.Port()};
    {
        WebServer again(second, [](const WebRequest&) { return WebAnswer{}; });
        EXPECT_FALSE(again.Bind(refusal));
        // The refusal text must name the cause.
        EXPECT_NE(refusal.find("in use"), std::string::npos) << refusal;
    }
    // A station started again at once gets its port back.
    {
        test::Raw client(taken.Port());  // leaves a connection behind on the port
        client.Send(Get("/"));
        client.ReadUntil("\r\n\r\n", 2000);
    }
    // After Stop the port can be bound again at once, even though a connection was used on it.
    taken.Stop();
    WebServer restarted(second, [](const WebRequest&) { return WebAnswer{}; });
    EXPECT_TRUE(restarted.Bind(refusal)) << refusal;
}

}  // namespace

}  // namespace klv::tools
