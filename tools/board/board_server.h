#pragma once
// The station's board: a read-only web page with its JSON and a stream of Server-Sent
// Events, served by the station itself (klvflash --station --serve). The station tells the
// board of each change (Changed copies the snapshot under a short lock and returns); the
// pages, the JSON and the events are made and sent in the server's own threads, so a slow
// or vanished browser never holds up an update.

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tools/board/board_address.h"
#include "tools/board/board_json.h"
#include "tools/records/history.h"
#include "tools/station/station_snapshot.h"

namespace klv::tools {

// Reads the history for /api/history; false with errorText when it cannot.
using BoardHistory = std::function<bool(
    const HistoryFilter& filter, std::vector<HistoryEntry>& entries, std::string& errorText)>;

struct BoardSettings {
    ServeAddress serve{"127.0.0.1", 0};  // port 0: any free port (tests)
    BoardPackage package;
    std::string station;
    bool confirm = false;
    BoardHistory history;  // none: /api/history says the history is not available
    // Limits that keep a misbehaving client from costing the station anything.
    int threads = 12;           // the server's threads, all requests together
    int maxStreams = 8;         // open event streams (a page each); more get 503
    int readTimeoutMs = 5000;   // a request that does not arrive whole in time is dropped
    int writeTimeoutMs = 5000;  // a client that does not take what is sent in time is dropped
    int keepAliveMs = 5000;
    int heartbeatMs = 5000;  // an idle event stream sends a comment this often
};

class Board final : public StationWatcher {
  public:
    explicit Board(BoardSettings settings);
    ~Board() override;
    Board(const Board&) = delete;
    Board& operator=(const Board&) = delete;

    // Takes the address and port; a refusal that says what to do when they cannot be had.
    bool Bind(std::string& refusal);
    // The port bound (the one chosen when 0 was asked for).
    int Port() const;
    // What the board shows of the run: settings' package, station, confirm and history
    // (the rest stays as constructed). Before Start.
    void Describe(const BoardSettings& settings);
    // Serves from a thread of its own until Stop.
    void Start();
    // The station has ended (also when it ended before its first change): open pages are
    // told so. Changed with an ended snapshot does the same.
    void End();
    // Gives open pages up to drainMs to hear of the end, then stops serving.
    void Stop(int drainMs = 0);

    void Changed(const StationSnapshot& snapshot) override;

    // Event streams open now.
    int OpenStreams() const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace klv::tools
