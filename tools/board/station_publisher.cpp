#include "tools/board/station_publisher.h"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "tools/core/quiet_thread.h"
#include "tools/records/attempt_record.h"

namespace klv::tools {

namespace {
using Clock = std::chrono::steady_clock;
}  // namespace

// Shared with the thread: a last publish that does not finish in End's budget leaves the
// thread to end on its own, with what it uses.
struct StationPublisher::Impl {
    explicit Impl(PublisherSettings s) : settings(std::move(s)), started(UtcTimestamp()) {}

    void Run();
    std::string Json();

    const PublisherSettings settings;
    const std::string started;

    std::mutex mutex;
    std::condition_variable wake;
    StationSnapshot snapshot;
    RowClock clock;
    uint64_t version = 1;  // the state as constructed is published first
    bool ending = false;
    bool done = false;       // the thread has returned or will return at once
    bool endedSent = false;  // the last publish reached the database
    int published = 0;
    std::thread thread;
};

std::string StationPublisher::Impl::Json() {
    BoardView view;
    {
        const std::lock_guard<std::mutex> hold(mutex);
        view.snapshot = snapshot;
        view.times = clock.Times();
        view.snapshot.ended = view.snapshot.ended || ending;
    }
    view.package = settings.package;
    view.station = settings.station;
    view.started = started;
    view.confirm = settings.confirm;
    view.now = UtcTimestamp();
    return StationJson(view);
}

void StationPublisher::Impl::Run() {
    std::unique_ptr<LineDatabase> database;
    uint64_t sentVersion = 0;
    auto lastTry = Clock::now() - std::chrono::hours(1);
    auto lastSent = lastTry;
    bool lastFailed = false;
    for (;;) {
        bool endNow = false;
        uint64_t seen = 0;
        {
            std::unique_lock<std::mutex> lock(mutex);
            // When the next publish is due: a change after the minimum interval, the
            // heartbeat, a retry after a failure; the end at once.
            for (;;) {
                if (ending) {
                    break;
                }
                const auto now = Clock::now();
                const auto due = lastFailed ? lastTry + std::chrono::milliseconds(settings.retryMs)
                                 : version != sentVersion
                                     ? lastSent + std::chrono::milliseconds(settings.minIntervalMs)
                                     : lastSent + std::chrono::milliseconds(settings.heartbeatMs);
                if (now >= due) {
                    break;
                }
                wake.wait_until(lock, due);
            }
            endNow = ending;
            seen = version;
        }
        const std::string json = Json();
        lastTry = Clock::now();
        DatabaseError error;
        if (!database) {
            database = ConnectLineDatabase(settings.database, error);
        }
        const bool sent = database && database->Publish(settings.station, json, started, error);
        lastFailed = !sent;
        if (sent) {
            lastSent = lastTry;
            sentVersion = seen;
        }
        {
            const std::lock_guard<std::mutex> hold(mutex);
            published += sent ? 1 : 0;
            if (endNow) {
                endedSent = sent;
                done = true;
            }
        }
        if (endNow) {
            wake.notify_all();
            return;
        }
    }
}

StationPublisher::StationPublisher(PublisherSettings settings)
    : impl_(std::make_shared<Impl>(std::move(settings))) {}

StationPublisher::~StationPublisher() {
    End(0);
}

void StationPublisher::Start() {
    std::shared_ptr<Impl> impl = impl_;
    if (impl->thread.joinable()) {
        return;
    }
    // Started before the station watches the operator's signals.
    impl->thread = StartQuietThread([impl] { impl->Run(); });
}

void StationPublisher::Changed(const StationSnapshot& snapshot) {
    Impl& p = *impl_;
    const std::string now = UtcTimestamp();
    {
        const std::lock_guard<std::mutex> hold(p.mutex);
        if (p.ending) {
            return;
        }
        p.clock.See(snapshot, now);
        p.snapshot = snapshot;
        ++p.version;
    }
    p.wake.notify_all();
}

bool StationPublisher::End(int budgetMs) {
    Impl& p = *impl_;
    if (!p.thread.joinable()) {
        return p.endedSent;
    }
    std::unique_lock<std::mutex> lock(p.mutex);
    p.ending = true;
    p.wake.notify_all();
    p.wake.wait_for(lock, std::chrono::milliseconds(budgetMs), [&p] { return p.done; });
    const bool sent = p.endedSent;
    const bool finished = p.done;
    lock.unlock();
    if (finished) {
        p.thread.join();
    } else {
        // Still waiting for the database: the station does not wait longer. The thread ends
        // by itself when its call returns (it holds what it uses).
        p.thread.detach();
    }
    return sent;
}

int StationPublisher::Published() const {
    const std::lock_guard<std::mutex> hold(impl_->mutex);
    return impl_->published;
}

}  // namespace klv::tools
