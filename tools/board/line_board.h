#pragma once
// The line's board (klvflash board --db URL --serve): every station that publishes its
// live state to the line's database, the line's attempts of the day, and a search of the
// line's records. One thread reads the database about once a second for every page
// together; the pages get what it read (GET /api/line, and each change as an event of
// /api/events). Read-only: nothing in an answer names the database, its user or a file.

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "tools/board/web_server.h"
#include "tools/records/line_database.h"

namespace klv::tools {

// [start, end) of the board computer's local day, as UTC times.
using LineDay = std::function<std::pair<std::string, std::string>()>;
// Today in this computer's time zone.
std::pair<std::string, std::string> LocalDay();

struct LineBoardSettings {
    DatabaseAddress database;
    LineDay day = LocalDay;
    int pollMs = 1000;         // how often the database is read
    double goneSeconds = 5.0;  // a station whose last publish is older is shown gone
    int heartbeatMs = 5000;    // an idle event stream sends a comment this often
    int maxStreams = 8;        // open event streams; more get 503
};

// The JSON of GET /api/line. available: the database answered the last read; state is
// the last one read (an empty one before the first).
std::string LineJson(const LineState& state, double goneSeconds, const std::string& day,
                     bool available);

class LineBoard {
  public:
    explicit LineBoard(LineBoardSettings settings);
    ~LineBoard();
    LineBoard(const LineBoard&) = delete;
    LineBoard& operator=(const LineBoard&) = delete;

    // Connects and checks the schema once. False with error set when the database is
    // refused, has no schema or another version, or does not answer.
    bool Check(DatabaseError& error);
    // Reads the database from a thread of its own until Stop (also while it does not
    // answer: the pages say so and recover when it is back).
    void Start();
    // Open pages are told that the board ends (event: ended); given up to drainMs to hear
    // it; the reading stops.
    void Stop(int drainMs = 0);

    // What a request gets: the board's part of the web server.
    WebAnswer Handle(const WebRequest& request);
    WebServer::Handler Handler() {
        return [this](const WebRequest& request) { return Handle(request); };
    }

    // Reads the database now (the thread's step; for the tests without the thread).
    void Poll();
    int OpenStreams() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace klv::tools
