#pragma once
// A station's live state in the line's database (klv_station_live), for the line's board:
// the same JSON as the station's own board, at most once a second when it changed, the
// same row again every heartbeat while nothing changes (so that the line's board can tell
// a running station from one that is gone), and a last one with "ended": true. Its own
// thread and connection: the station only copies a snapshot; a database that does not
// answer is tried again quietly (the record keeper tells the operator about it).

#include <memory>
#include <string>

#include "tools/board/board_json.h"
#include "tools/records/line_database.h"
#include "tools/station/station_snapshot.h"

namespace klv::tools {

struct PublisherSettings {
    DatabaseAddress database;
    BoardPackage package;
    std::string station;
    bool confirm = false;
    int minIntervalMs = 1000;  // at most one publish a change this often
    int heartbeatMs = 1500;    // the same row again this often while nothing changes
    int retryMs = 1000;        // a database that did not answer is tried again after this
};

class StationPublisher final : public StationWatcher {
  public:
    explicit StationPublisher(PublisherSettings settings);
    ~StationPublisher() override;
    StationPublisher(const StationPublisher&) = delete;
    StationPublisher& operator=(const StationPublisher&) = delete;

    // Publishes from a thread of its own until End.
    void Start();
    void Changed(const StationSnapshot& snapshot) override;
    // Publishes the state with "ended": true, waiting at most budgetMs for it, and stops.
    // False when the last publish did not reach the database in time.
    bool End(int budgetMs = 2000);

    // Publishes that reached the database (for the tests).
    int Published() const;

  private:
    struct Impl;
    std::shared_ptr<Impl> impl_;
};

}  // namespace klv::tools
