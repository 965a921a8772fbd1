/*
 * Serves the station's board through a Board from tools/board. OpenStationBoard parses --serve and
 * binds the address before anything else starts, so a refusal comes back early. Start fills in the
 * board's settings with the package facts, the confirm flag and an optional history query, then
 * describes and starts the board and says where it listens. End tells open pages that the station
 * is over and stops serving after kDrainMs. Bind and Start both build up the same settings, so
 * Start needs a Bind that succeeded.
 */
#include <memory>
#include <mutex>

#include "tools/board/board_server.h"
#include "tools/klvflash/station_board.h"
#include "tools/records/history.h"

namespace klv::tools {

namespace {

// How long open pages get to hear of the station's end before klvflash exits.
constexpr int kDrainMs = 1000;

class ServedBoard final : public StationBoard {
  public:
    ServedBoard(const ServeAddress& serve) : serve(serve) {}

    // Only the serve address is in settings here; the package facts reach the board later, through
    // Describe in Start.
    bool Bind(std::string& refusal) {
        settings.serve = serve;
        board = std::make_unique<Board>(settings);
        return board->Bind(refusal);
    }

    void Start(const StationBoardFacts& facts, TextSink& text) override {
        settings.package = {facts.stamp.packageName, facts.stamp.packageVersion,
                            facts.stamp.packageSha256, facts.digest, facts.stamp.packageSigner};
        settings.station = facts.stamp.station;
        settings.confirm = facts.confirm;
        if (!facts.historyPath.empty()) {
            // A connection of the board's own, read only by it.
            std::string error;
            // The shared_ptr keeps the History open for as long as the query function copied into
            // settings lives. If it fails to open, the error text is dropped and settings.history
            // stays unset.
            std::shared_ptr<History> history(OpenHistory(facts.historyPath, error));
            if (history) {
                settings.history = [history](const HistoryFilter& filter,
                                             std::vector<HistoryEntry>& entries,
                                             std::string& errorText) {
                    return history->Query(filter, entries, errorText);
                };
            }
        }
        board->Describe(settings);
        board->Start();
        // The port is read back from the board, not taken from the parsed address.
        const std::string where = AddressWithPort({serve.address, board->Port()});
        text.Message(IsLoopbackAddress(serve.address)
                         ? "klvflash: the board is served on http://" + where +
                               "/ (this computer only)"
                         : "klvflash: the board is served on " + where +
                               " to the whole network (http://" + where + "/)");
    }

    StationWatcher* Watcher() override { return board.get(); }

    void End() override {
        board->End();
        board->Stop(kDrainMs);
    }

  private:
    const ServeAddress serve;
    BoardSettings settings;
    std::unique_ptr<Board> board;
};

}  // namespace

std::unique_ptr<StationBoard> OpenStationBoard(const FlashOptions& o, std::string& refusal) {
    if (!o.serveGiven) {
        return nullptr;
    }
    ServeAddress serve;
    // Any reason returned by ParseServeAddress is a refusal and becomes the caller's refusal text.
    if (const auto bad = ParseServeAddress(o.serve, serve)) {
        refusal = *bad;
        return nullptr;
    }
    auto board = std::make_unique<ServedBoard>(serve);
    if (!board->Bind(refusal)) {
        return nullptr;
    }
    return board;
}

}  // namespace klv::tools
