// The board's JSON from a snapshot, and --serve's value.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tools/board/board_address.h"
#include "tools/board/board_json.h"

namespace klv::tools {

namespace {

using Json = nlohmann::json;

// Builds one station row. The serial comes from the port's last character ("/dev/ttyUSB2" gives
// "SN-2"), the rate is 1000 bytes/s only once bytes were sent, and resultCode is -1 unless a code
// is given.
StationRow Row(const std::string& port, StationPhase phase, uint64_t sent, uint64_t total,
               int code = -1, const std::string& text = "") {
    StationRow r;
    r.port = port;
    r.serial = "SN-" + port.substr(port.size() - 1);
    r.model = "4B4C5631";
    r.phase = phase;
    r.bytesSent = sent;
    r.bytesTotal = total;
    r.bytesPerSecond = sent > 0 ? 1000 : 0;
    r.resultCode = code;
    r.resultText = text;
    return r;
}

// One snapshot for the tests below: each row is paired with a slot (empty for the second), times
// hold start and end with an empty end for the running row, and there is one waiting port plus
// counters.
BoardView View() {
    BoardView v;
    v.snapshot.rows = {
        {Row("/dev/ttyUSB0", StationPhase::Transfer, 2500, 10000), "A1"},
        {Row("/dev/ttyUSB1", StationPhase::Done, 10000, 10000, 0, "updated"), ""},
        {Row("/dev/ttyUSB2", StationPhase::Failed, 0, 0, 16, "the instrument is of another model"),
         "C3"},
    };
    v.times = {{"2026-12-13T07:00:00.000Z", ""},
               {"2026-12-13T07:00:00.000Z", "2026-12-13T07:01:00.000Z"},
               {"2026-12-13T07:00:01.000Z", "2026-12-13T07:00:02.000Z"}};
    v.snapshot.ports = {{"/dev/ttyUSB3", "D4", "waiting", "not there yet"}};
    v.snapshot.summary.updated = 1;
    v.snapshot.summary.failed = 1;
    v.snapshot.summary.failuresByCode = {{16, 1}};
    v.snapshot.running = 1;
    v.snapshot.recordsWaiting = 3;
    // A full path: the JSON carries only "demo.klvpkg" from it.
    v.package = {"/home/op/packages/R20P/demo.klvpkg", "R20.07", "ab12", "verified", "cd34"};
    v.station = "bench-3";
    v.started = "2026-12-13T06:59:00.000Z";
    v.now = "2026-12-13T07:02:00.000Z";
    return v;
}

TEST(BoardJson, RowsCarryProgressTimeLeftAndTheResultWithItsCode) {
    const Json j = Json::parse(StationJson(View()));
    ASSERT_EQ(j["rows"].size(), 3u);
    const Json& running = j["rows"][0];
    EXPECT_EQ(running["slot"], "A1");
    EXPECT_EQ(running["port"], "/dev/ttyUSB0");
    EXPECT_EQ(running["phase"], "transfer");
    // 2500 of 10000 bytes sent gives 25.
    EXPECT_DOUBLE_EQ(running["percent"].get<double>(), 25.0);
    EXPECT_DOUBLE_EQ(running["secondsLeft"].get<double>(), 7.5);  // 7500 bytes at 1000/s
    EXPECT_EQ(running["result"], "running");
    // The default code -1 and the empty end time both come out as null.
    EXPECT_TRUE(running["resultCode"].is_null());
    EXPECT_TRUE(running["ended"].is_null());

    const Json& updated = j["rows"][1];
    // An empty slot is null, not an empty string.
    EXPECT_TRUE(updated["slot"].is_null());
    EXPECT_EQ(updated["result"], "updated");
    EXPECT_EQ(updated["resultCode"], 0);
    EXPECT_TRUE(updated["secondsLeft"].is_null());  // nothing is left once it ended
    EXPECT_EQ(updated["ended"], "2026-12-13T07:01:00.000Z");

    const Json& failed = j["rows"][2];
    // result follows the phase, not resultText: this row's text is the model message, while its
    // result is "failed".
    EXPECT_EQ(failed["result"], "failed");
    EXPECT_EQ(failed["resultCode"], 16);
    EXPECT_TRUE(failed["percent"].is_null());  // no transfer was announced
    EXPECT_EQ(failed["resultText"], "the instrument is of another model");
}

TEST(BoardJson, CountersPortsAndThePackageByItsFileNameOnly) {
    const Json j = Json::parse(StationJson(View()));
    EXPECT_EQ(j["counters"]["updated"], 1);
    EXPECT_EQ(j["counters"]["failed"], 1);
    EXPECT_EQ(j["counters"]["running"], 1);
    EXPECT_EQ(j["counters"]["recordsWaiting"], 3);
    // JSON object keys are text, so code 16 is looked up as "16".
    EXPECT_EQ(j["counters"]["failuresByCode"]["16"], 1);
    EXPECT_EQ(j["ports"][0]["slot"], "D4");
    EXPECT_EQ(j["ports"][0]["state"], "waiting");
    EXPECT_EQ(j["package"]["name"], "demo.klvpkg");
    EXPECT_EQ(j["package"]["digest"], "verified");
    EXPECT_EQ(j["station"], "bench-3");
    EXPECT_FALSE(j["ended"].get<bool>());

    // Variations on one view: -1 waiting records, a backslash path and no signer each become null
    // or the bare file name.
    BoardView v = View();
    v.snapshot.recordsWaiting = -1;  // no line database
    v.package.name = "C:\\Users\\op\\demo.klvpkg";
    v.package.signer.reset();
    const Json k = Json::parse(StationJson(v));
    EXPECT_TRUE(k["counters"]["recordsWaiting"].is_null());
    EXPECT_EQ(k["package"]["name"], "demo.klvpkg");
    EXPECT_TRUE(k["package"]["signer"].is_null());
}

TEST(BoardJson, BytesThatAreNotUtf8StillGiveValidJson) {
    BoardView v = View();
    v.snapshot.rows[0].row.serial = std::string("SN\xff\xfe", 4);
    const std::string text = StationJson(v);
    const Json j = Json::parse(text);  // throws on invalid UTF-8
    // Each invalid byte, 0xFF and 0xFE, becomes one U+FFFD, written as EF BF BD in UTF-8.
    EXPECT_EQ(j["rows"][0]["serial"], "SN\xEF\xBF\xBD\xEF\xBF\xBD");
}

TEST(BoardJson, HistoryEntriesNameThePackageByItsFileName) {
    HistoryEntry e;
    e.attempt.id = "id-1";
    e.attempt.serial = "SN7";
    // A history entry's package path is cut to its file name, like the board's package.
    e.attempt.packageName = "/srv/line/packages/demo.klvpkg";
    e.attempt.resultCode = 0;
    Confirmation c;
    c.at = "2026-12-13T07:05:00.000Z";
    c.changed = true;
    // With a confirmation set, its changed flag appears under the entry's confirmation object.
    e.confirmation = c;
    const Json j = Json::parse(HistoryJson({e}));
    ASSERT_EQ(j["entries"].size(), 1u);
    EXPECT_EQ(j["entries"][0]["packageName"], "demo.klvpkg");
    EXPECT_TRUE(j["entries"][0]["confirmation"]["changed"].get<bool>());
    EXPECT_EQ(j["entries"][0]["serial"], "SN7");
}

TEST(ServeAddress, ValuesAndRefusals) {
    struct Case {
        std::string text;
        bool ok;
        std::string address;
        int port;
        std::string says;  // in the refusal
    };
    // Non-numbers, a trailing space, an empty port, 0, 65536 and a 20-digit overflow all fail with
    // the same "1 to 65535" range text.
    const std::vector<Case> cases = {
        {"8080", true, "127.0.0.1", 8080, ""},
        {"0.0.0.0:8080", true, "0.0.0.0", 8080, ""},
        {"[::1]:9000", true, "::1", 9000, ""},
        {"localhost:1", true, "localhost", 1, ""},
        {"65535", true, "127.0.0.1", 65535, ""},
        {"", false, "", 0, "empty"},
        {"0", false, "", 0, "1 to 65535"},
        {"65536", false, "", 0, "1 to 65535"},
        {"http", false, "", 0, "1 to 65535"},
        {"127.0.0.1:", false, "", 0, "1 to 65535"},
        {":8080", false, "", 0, "address before the colon is empty"},
        {"::1:8080", false, "", 0, "[ADDRESS]:PORT"},
        {"[::1]8080", false, "", 0, "[ADDRESS]:PORT"},
        {"8080 ", false, "", 0, "1 to 65535"},
        {"99999999999999999999", false, "", 0, "1 to 65535"},
    };
    for (const Case& c : cases) {
        ServeAddress serve;
        const auto refusal = ParseServeAddress(c.text, serve);
        EXPECT_EQ(!refusal.has_value(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(serve.address, c.address) << c.text;
            EXPECT_EQ(serve.port, c.port) << c.text;
        } else if (refusal) {
            // Reached only with a refusal in hand; a case wrongly accepted has already failed the
            // check above and is not dereferenced.
            EXPECT_NE(refusal->find(c.says), std::string::npos) << c.text << ": " << *refusal;
            EXPECT_NE(refusal->find("--serve"), std::string::npos) << *refusal;
        }
    }
    EXPECT_TRUE(IsLoopbackAddress("127.0.0.1"));
    EXPECT_TRUE(IsLoopbackAddress("127.1.2.3"));
    EXPECT_TRUE(IsLoopbackAddress("::1"));
    EXPECT_TRUE(IsLoopbackAddress("LocalHost"));
    EXPECT_FALSE(IsLoopbackAddress("0.0.0.0"));
    EXPECT_FALSE(IsLoopbackAddress("192.168.1.4"));
    EXPECT_FALSE(IsLoopbackAddress("::"));
    // An IPv6 address is put in brackets before the port, the form ParseServeAddress reads back.
    EXPECT_EQ(AddressWithPort({"::1", 80}), "[::1]:80");
    EXPECT_EQ(AddressWithPort({"0.0.0.0", 80}), "0.0.0.0:80");
}

}  // namespace

}  // namespace klv::tools
