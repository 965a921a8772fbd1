// The line's board in-process against a real PostgreSQL (the rig starts one; without it
// the tests are skipped): the station's publisher (how often, the end, a database that is
// not there) and the board's answers, called directly.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "tests/records/line_database_fixture.h"
#include "tools/board/line_board.h"
#include "tools/board/station_publisher.h"

namespace klv::tools {
namespace {

using Json = nlohmann::json;
using Clock = std::chrono::steady_clock;

class LineBoardTest : public LineDatabaseTest {
  protected:
    // Points the publisher at the fixture's database under the given station name, with package
    // name demo.klvpkg.
    PublisherSettings Publishing(const std::string& station) {
        PublisherSettings s;
        s.database = address_;
        s.station = station;
        s.package.name = "demo.klvpkg";
        return s;
    }

    // Calls Handle directly on a request built in memory, so params are already-decoded key/value
    // pairs and no HTTP parsing takes part.
    WebAnswer Get(LineBoard& board, const std::string& path,
                  std::map<std::string, std::string> params = {}) {
        WebRequest request;
        request.method = "GET";
        request.path = path;
        request.params = std::move(params);
        return board.Handle(request);
    }
};

// What a stream was sent, as a browser would read it.
class Collected final : public WebStream {
  public:
    // Appends under the mutex and wakes every waiter. It returns true each time, so the stream
    // sees every write succeed.
    bool Write(const std::string& bytes) override {
        const std::lock_guard<std::mutex> hold(mutex_);
        text_ += bytes;
        grew_.notify_all();
        return true;
    }
    // Waits until the text holds part count times.
    bool Holds(const std::string& part, int count, int timeoutMs) {
        // wait_for with a predicate checks it before waiting, so a timeout of 0 just tests the
        // present text.
        std::unique_lock<std::mutex> lock(mutex_);
        return grew_.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return Count(part) >= count; });
    }
    std::string Text() {
        const std::lock_guard<std::mutex> hold(mutex_);
        return text_;
    }

  private:
    // Counts overlapping matches by restarting one character past each hit. It is called only with
    // mutex_ held.
    int Count(const std::string& part) const {
        int n = 0;
        for (size_t at = text_.find(part); at != std::string::npos; at = text_.find(part, at + 1)) {
            ++n;
        }
        return n;
    }
    std::mutex mutex_;
    std::condition_variable grew_;
    std::string text_;
};

// Snapshots that differ only in running, so each new value counts as a change.
StationSnapshot Running(int running) {
    StationSnapshot s;
    s.running = running;
    return s;
}

TEST_F(LineBoardTest, PublisherSendsChangesAtMostOnceASecondAndAHeartbeatWhenIdle) {
    ASSERT_NE(Ready(), nullptr);
    StationPublisher publisher(Publishing("bench-1"));
    publisher.Start();
    const auto start = Clock::now();
    // A change every 10 ms for 1.5 s: the first state at once, then one a second.
    for (int i = 0; Clock::now() - start < std::chrono::milliseconds(1500); ++i) {
        publisher.Changed(Running(i % 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    const int busy = publisher.Published();
    EXPECT_GE(busy, 2);
    EXPECT_LE(busy, 3);
    // Nothing changes for 3.4 s: the row is written again about every 1.5 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(3400));
    // Over 3.4 s idle, a rewrite about every 1.5 s gives 2 or 3 more.
    const int idle = publisher.Published() - busy;
    EXPECT_GE(idle, 2);
    EXPECT_LE(idle, 3);
    EXPECT_EQ(Sql("SELECT state->>'ended' FROM klv_station_live WHERE station = 'bench-1'"),
              "false");
    const auto ending = Clock::now();
    // End must write the final state within its 2000 ms budget and take under 1 s here. count(*)
    // OVER () shows that the table holds exactly one row.
    EXPECT_TRUE(publisher.End(2000));
    EXPECT_LT(Clock::now() - ending, std::chrono::milliseconds(1000));
    EXPECT_EQ(Sql("SELECT (state->>'ended') || '/' || count(*) OVER () FROM klv_station_live"),
              "true/1");
}

TEST_F(LineBoardTest, PublisherToADatabaseThatIsNotThereCostsTheStationNothing) {
    ASSERT_NE(Ready(), nullptr);
    PublisherSettings settings = Publishing("bench-2");
    settings.database.port = 1;  // nothing listens
    StationPublisher publisher(settings);
    publisher.Start();
    const auto start = Clock::now();
    // 100 Changed calls must return within 100 ms in total, so Changed does not wait on the
    // unreachable database.
    for (int i = 0; i < 100; ++i) {
        publisher.Changed(Running(i));
    }
    EXPECT_LT(Clock::now() - start, std::chrono::milliseconds(100));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const auto ending = Clock::now();
    // End reports false when the final state could not be written, and returns within its 2000 ms
    // budget plus 200 ms slack.
    EXPECT_FALSE(publisher.End(2000));
    EXPECT_LT(Clock::now() - ending, std::chrono::milliseconds(2200));
    EXPECT_EQ(publisher.Published(), 0);
}

TEST_F(LineBoardTest, AnswersShowStationsGoneAndEndedAndRefuseWhatIsWrong) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    DatabaseError error;
    ASSERT_TRUE(database->Publish("bench-live", R"({"ended":false,"rows":[]})", "", error));
    ASSERT_TRUE(database->Publish("bench-ended", R"({"ended":true})", "", error));
    ASSERT_TRUE(database->Publish("bench-gone", R"({"ended":false})", "", error));
    ASSERT_TRUE(database->Publish("bench-ended-long-ago", R"({"ended":true})", "", error));
    // Sets two stations' publish time 6 s back, so they look stale.
    Sql("UPDATE klv_station_live SET published = now() - interval '6 seconds' WHERE station IN "
        "('bench-gone', 'bench-ended-long-ago') RETURNING 1");
    Unsent unsent;
    // The failed attempt from bench-live carries code 16, which must appear under today's
    // failuresByCode as "16".
    AttemptRecord failed = FullRecord("SN-9", UtcTimestamp(), 16);
    failed.station = "bench-live";
    failed.ended = UtcTimestamp();
    unsent.attempts.push_back(failed);
    ASSERT_TRUE(database->Send(unsent, error)) << error.text;

    LineBoardSettings settings;
    settings.database = address_;
    LineBoard board(settings);
    ASSERT_TRUE(board.Check(error)) << error.text;
    board.Poll();
    const WebAnswer line = Get(board, "/api/line");
    EXPECT_EQ(line.status, 200);
    EXPECT_EQ(line.contentType, "application/json; charset=utf-8");
    const Json state = Json::parse(line.body);
    EXPECT_EQ(state["available"], true);
    std::map<std::string, std::pair<bool, bool>> flags;  // gone, ended
    for (const Json& s : state["stations"]) {
        flags[s["station"]] = {s["gone"], s["ended"]};
    }
    // A station not published for 6 s is gone only if it had not ended. An ended station stays
    // ended and never gone, however old.
    EXPECT_EQ(flags, (std::map<std::string, std::pair<bool, bool>>{
                         {"bench-live", {false, false}},
                         {"bench-ended", {false, true}},
                         {"bench-gone", {true, false}},
                         {"bench-ended-long-ago", {false, true}}}));
    EXPECT_EQ(state["today"]["failed"], 1);
    EXPECT_EQ(state["today"]["failuresByCode"]["16"], 1);
    for (const Json& s : state["stations"]) {
        EXPECT_EQ(s["today"]["failed"], s["station"] == "bench-live" ? 1 : 0) << s["station"];
    }
    // The answer must hold neither the database user, nor the password, nor the URL.
    for (const std::string& secret : {address_.password, address_.user, url_}) {
        EXPECT_EQ(line.body.find(secret), std::string::npos) << secret;
    }

    EXPECT_EQ(Get(board, "/nothing").status, 404);
    EXPECT_NE(Get(board, "/").body.find("<title>KLV line board</title>"), std::string::npos);
    const WebAnswer found = Get(board, "/api/history", {{"serial", "SN-9"}});
    EXPECT_EQ(found.status, 200);
    EXPECT_EQ(Json::parse(found.body)["entries"].size(), 1u);
    // A limit of 0 or a non-numeric limit, a since that is a word or has month 13, and a
    // 129-character serial each get 400.
    for (const auto& [name, value] :
         std::vector<std::pair<std::string, std::string>>{{"limit", "0"},
                                                          {"limit", "x"},
                                                          {"since", "yesterday"},
                                                          {"since", "2026-13"},
                                                          {"serial", std::string(129, 'A')}}) {
        EXPECT_EQ(Get(board, "/api/history", {{name, value}}).status, 400) << name << "=" << value;
    }
}

TEST_F(LineBoardTest, EventsStartWithTheLineFollowChangesAndEndWithTheBoard) {
    auto database = Ready();
    ASSERT_NE(database, nullptr);
    DatabaseError error;
    ASSERT_TRUE(database->Publish("bench-1", R"({"ended":false})", "", error));
    LineBoardSettings settings;
    settings.database = address_;
    // With maxStreams 1, a second events request gets 503 as soon as the first answer's stream is
    // held, even before it runs.
    settings.maxStreams = 1;
    LineBoard board(settings);
    ASSERT_TRUE(board.Check(error));
    board.Poll();
    WebAnswer events = Get(board, "/api/events");
    ASSERT_TRUE(events.stream);
    EXPECT_EQ(events.contentType, "text/event-stream");
    EXPECT_EQ(Get(board, "/api/events").status, 503);  // one stream at most here
    Collected page;
    // The stream runs on its own thread, writing to page until the board stops.
    std::thread serving([&] { events.stream(page); });
    EXPECT_TRUE(page.Holds("event: line\n", 1, 2000));
    EXPECT_NE(page.Text().find("\"bench-1\""), std::string::npos);
    // A read that finds nothing new sends nothing.
    board.Poll();
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    // A timeout of 0 checks that, 200 ms after the idle Poll, still only one line event has
    // arrived.
    EXPECT_FALSE(page.Holds("event: line\n", 2, 0));
    ASSERT_TRUE(database->Publish("bench-2", R"({"ended":false})", "", error));
    board.Poll();
    EXPECT_TRUE(page.Holds("event: line\n", 2, 2000));
    // The database goes away: the page is told.
    Sql("SELECT count(pg_terminate_backend(pid))::text FROM pg_stat_activity WHERE usename = "
        "current_user AND pid <> pg_backend_pid()");
    board.Poll();  // the lost connection
    EXPECT_TRUE(page.Holds("line database not answering", 1, 2000));
    board.Poll();  // connected again
    // Three "available":true means that a line event after the reconnection followed the two
    // earlier ones.
    EXPECT_TRUE(page.Holds("\"available\":true", 3, 2000)) << page.Text();
    // Stop ends the stream, and join waits for its thread. The page must then hold the ended
    // event, with no open streams left.
    board.Stop();
    serving.join();
    EXPECT_NE(page.Text().find("event: ended\n"), std::string::npos);
    EXPECT_EQ(board.OpenStreams(), 0);
}

}  // namespace
}  // namespace klv::tools
