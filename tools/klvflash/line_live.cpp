/*
 * Covers the Linux side of the line's live board. StartLivePublisher wraps a StationPublisher that
 * starts publishing as soon as it is constructed. It hands that publisher to the station as its
 * watcher, and End gives the last state up to kLastPublishMs to arrive. RunBoardCommand refuses
 * any update or history option, then checks that a database and --serve were given and parse. It
 * installs the interrupt handler before any thread starts, checks the database, and binds the web
 * server. It then starts the board and the server and blocks until Ctrl+C or a termination
 * request. Finally it stops the board, with time for pages to drain, before the server.
 */
#include <condition_variable>
#include <mutex>

#include "tools/board/line_board.h"
#include "tools/board/station_publisher.h"
#include "tools/board/web_server.h"
#include "tools/core/console.h"
#include "tools/core/exit_status.h"
#include "tools/core/interrupt_source.h"
#include "tools/klvflash/line_live.h"
#include "tools/klvflash/records_commands.h"

namespace klv::tools {

namespace {

// How long open pages get to hear that the board ends.
constexpr int kDrainMs = 1000;
// How long a station waits, at its end, for its last state to reach the database.
constexpr int kLastPublishMs = 2000;

class PublisherOfStation final : public LivePublisher {
  public:
    // The publisher starts in the constructor, so StartLivePublisher's result is already
    // publishing.
    explicit PublisherOfStation(PublisherSettings settings) : publisher_(std::move(settings)) {
        publisher_.Start();
    }
    // The StationPublisher itself serves as the station's watcher.
    StationWatcher* Watcher() override { return &publisher_; }
    void End() override { publisher_.End(kLastPublishMs); }

  private:
    StationPublisher publisher_;
};

}  // namespace

std::unique_ptr<LivePublisher> StartLivePublisher(const DatabaseAddress& database,
                                                  const StationBoardFacts& facts) {
    PublisherSettings settings;
    settings.database = database;
    // Only the file name of the package path is published. The digest verdict comes from facts,
    // and the rest comes from the record stamp.
    settings.package = {FileNameOf(facts.stamp.packageName), facts.stamp.packageVersion,
                        facts.stamp.packageSha256, facts.digest, facts.stamp.packageSigner};
    settings.station = facts.stamp.station;
    settings.confirm = facts.confirm;
    return std::make_unique<PublisherOfStation>(settings);
}

int RunBoardCommand(const FlashOptions& o, const ToolStreams& io) {
    // Any option of an update or of the local history is refused; --count counts only when above
    // 0.
    if (!o.ports.empty() || !o.slots.empty() || o.station || o.packageGiven || o.list || o.info ||
        o.yes || o.exportGiven || o.logGiven || o.confirm || o.again || o.count > 0 ||
        o.historyGiven || o.noHistory) {
        return SayRefusal(
            io, kExitUsage,
            "klvflash board shows the line's database only; the options of an update "
            "or of the local history (--port, --package, --station, --history, ...) do "
            "not go with it");
    }
    // databaseUrl may also come from the configuration file, as the refusal text says.
    if (o.databaseUrl.empty()) {
        return SayRefusal(
            io, kExitUsage,
            "klvflash board needs the line's database: give --db "
            "postgresql://USER@HOST:PORT/DBNAME (or set db in the configuration file)");
    }
    if (!o.serveGiven) {
        return SayRefusal(io, kExitUsage,
                          "klvflash board needs --serve [ADDRESS:]PORT, e.g. --serve 8080 for this "
                          "computer or --serve 0.0.0.0:8080 for the whole network");
    }
    DatabaseAddress address;
    std::string parseError;
    if (!ParseDatabaseUrl(o.databaseUrl, address, parseError)) {
        return SayRefusal(io, kExitUsage, "--db: " + parseError);
    }
    ServeAddress serve;
    if (const auto bad = ParseServeAddress(o.serve, serve)) {
        return SayRefusal(io, kExitUsage, *bad);
    }
    // Ctrl+C and a termination request end the board cleanly; taken before any thread starts.
    std::mutex mutex;
    std::condition_variable stop;
    bool stopped = false;
    // stopped is set under the mutex before notify_all, so the wait below cannot miss an interrupt
    // that arrives before it starts waiting.
    const std::unique_ptr<InterruptSource> interrupts = InterruptSource::Start([&](InterruptKind) {
        {
            const std::lock_guard<std::mutex> hold(mutex);
            stopped = true;
        }
        stop.notify_all();
    });

    LineBoardSettings settings;
    settings.database = address;
    LineBoard board(settings);
    DatabaseError error;
    if (!board.Check(error)) {
        // An unreachable server does not end the command. It is said once with status 0, and the
        // board carries on, while any other database problem exits with kExitConfig.
        if (error.problem != DatabaseProblem::Unreachable) {
            return SayRefusal(io, kExitConfig, error.text);
        }
        // As a station does: said once, and the board shows it until the server answers.
        SayRefusal(io, 0, error.text + "; the board shows so and reads it again every second");
    }
    WebServerSettings web;
    web.serve = serve;
    WebServer server(web, board.Handler());
    std::string refusal;
    // Binding before Start means a taken or refused address ends the command before the board's
    // threads run.
    if (!server.Bind(refusal)) {
        return SayRefusal(io, kExitUsage, refusal);
    }
    board.Start();
    server.Start();
    // The address printed uses the port the server actually bound, not the text of --serve.
    const std::string where = AddressWithPort({serve.address, server.Port()});
    WriteText(io.out, IsLoopbackAddress(serve.address)
                          ? "klvflash: the line's board is served on http://" + where +
                                "/ (this computer only); Ctrl+C ends it\n"
                          : "klvflash: the line's board is served on " + where +
                                " to the whole network (http://" + where + "/); Ctrl+C ends it\n");
    {
        std::unique_lock<std::mutex> lock(mutex);
        stop.wait(lock, [&] { return stopped; });
    }
    // The board stops first and gives open pages kDrainMs to hear that it ends; only then does the
    // server stop.
    board.Stop(kDrainMs);
    server.Stop();
    WriteText(io.out, "klvflash: the line's board ended\n");
    return kExitOk;
}

}  // namespace klv::tools
