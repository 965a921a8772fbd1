#include "tools/records/record_keeper.h"

#include <chrono>
#include <utility>
#include <vector>

#include "tools/core/quiet_thread.h"

namespace klv::tools {

namespace {

// Records sent in one transaction.
constexpr int kBatch = 500;

std::string Plural(int64_t n, const std::string& one, const std::string& many) {
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

}  // namespace

RecordKeeper::RecordKeeper(RecordSettings settings, RecordNotice notice)
    : settings_(std::move(settings)), notice_(std::move(notice)) {}

std::unique_ptr<RecordKeeper> RecordKeeper::Open(const RecordSettings& settings,
                                                 RecordNotice notice, std::string& refusal) {
    std::unique_ptr<RecordKeeper> keeper(new RecordKeeper(settings, std::move(notice)));
    if (!settings.historyPath.empty()) {
        keeper->history_ = OpenHistory(settings.historyPath, refusal);
        if (!keeper->history_) {
            return nullptr;
        }
    }
    if (!settings.database) {
        return keeper;
    }
    if (!keeper->history_) {
        refusal =
            "the records for the line's database wait in the local history until the database "
            "has them; leave out --no-history when --db is given";
        return nullptr;
    }
    // A mistake in the settings shows now, before any instrument is touched; a server that
    // does not answer is only said, and the sender waits for it.
    DatabaseError error;
    std::unique_ptr<LineDatabase> database = ConnectLineDatabase(*settings.database, error);
    if (database && !database->CheckSchema(error)) {
        database.reset();
    }
    if (!database) {
        if (error.problem != DatabaseProblem::Unreachable) {
            refusal = OneLineMessage(error.text);
            return nullptr;
        }
        keeper->Say("klvflash: " + OneLineMessage(error.text));
    }
    keeper->UpdateWaiting();
    // Started before the station watches the operator's signals.
    RecordKeeper* sender = keeper.get();
    keeper->sender_ = StartQuietThread([sender] { sender->Sender(); });
    if (!database) {
        // The sender says when it is back.
        const std::lock_guard<std::mutex> hold(keeper->mutex_);
        keeper->saidDown_ = true;
    }
    return keeper;
}

RecordKeeper::~RecordKeeper() {
    Finish(0);
}

void RecordKeeper::SetNotice(RecordNotice notice) {
    const std::lock_guard<std::mutex> hold(noticeMutex_);
    notice_ = std::move(notice);
}

void RecordKeeper::Say(const std::string& line) {
    const std::lock_guard<std::mutex> hold(noticeMutex_);
    if (notice_) {
        notice_(line);
    }
}

std::string RecordKeeper::HistoryDescription() const {
    return history_ ? history_->Description() : std::string("no local history");
}

bool RecordKeeper::Keep(const AttemptRecord& record, std::string& errorText) {
    if (!history_) {
        return true;
    }
    if (!history_->Append(record, errorText)) {
        return false;
    }
    Nudge();
    return true;
}

bool RecordKeeper::KeepConfirmation(const Confirmation& confirmation, std::string& errorText) {
    if (!history_) {
        return true;
    }
    if (!history_->AppendConfirmation(confirmation, errorText)) {
        return false;
    }
    Nudge();
    return true;
}

void RecordKeeper::Nudge() {
    if (!settings_.database) {
        return;
    }
    UpdateWaiting();
    {
        const std::lock_guard<std::mutex> hold(mutex_);
        nudged_ = true;
    }
    wake_.notify_all();
}

void RecordKeeper::UpdateWaiting() {
    if (history_ && settings_.database) {
        const int64_t count = history_->CountUnsent();
        if (count >= 0) {
            waiting_.store(count);
        }
    }
}

int64_t RecordKeeper::Finish(int budgetMs) {
    if (!sender_.joinable()) {
        return waiting_.load();
    }
    {
        std::unique_lock<std::mutex> hold(mutex_);
        nudged_ = true;
        wake_.notify_all();
        // The sender says when a pass found nothing left, or the budget ends the wait.
        const auto deadline =
            std::chrono::steady_clock::now() + std::chrono::milliseconds(budgetMs);
        drained_ = false;
        wake_.wait_until(hold, deadline, [this] { return drained_; });
        stopping_ = true;
    }
    wake_.notify_all();
    sender_.join();
    UpdateWaiting();
    return waiting_.load();
}

bool SendUnsent(History& history, LineDatabase& database, int batch, SendResult& result,
                const std::function<bool()>& afterBatch) {
    for (;;) {
        Unsent unsent;
        if (!history.TakeUnsent(batch, unsent, result.historyError)) {
            return false;
        }
        if (unsent.attempts.empty() && unsent.confirmations.empty()) {
            return true;
        }
        if (!database.Send(unsent, result.databaseError)) {
            return false;
        }
        std::vector<std::string> attemptIds;
        std::vector<std::string> confirmationIds;
        for (const AttemptRecord& record : unsent.attempts) {
            attemptIds.push_back(record.id);
        }
        for (const Confirmation& confirmation : unsent.confirmations) {
            confirmationIds.push_back(confirmation.id);
        }
        if (!history.MarkSent(attemptIds, confirmationIds, result.historyError)) {
            return false;
        }
        result.sent += static_cast<int64_t>(attemptIds.size() + confirmationIds.size());
        if (afterBatch && !afterBatch()) {
            return true;
        }
    }
}

bool RecordKeeper::SendWaiting(LineDatabase& database, std::string& errorText) {
    SendResult result;
    const bool sent = SendUnsent(*history_, database, kBatch, result, [this] {
        UpdateWaiting();
        const std::lock_guard<std::mutex> hold(mutex_);
        return !stopping_;
    });
    if (!sent) {
        errorText = result.historyError.empty() ? result.databaseError.text : result.historyError;
    }
    return sent;
}

void RecordKeeper::Sender() {
    const std::string shown = ShownDatabaseUrl(*settings_.database);
    std::unique_ptr<LineDatabase> database;
    std::string lastProblem;
    for (;;) {
        {
            std::unique_lock<std::mutex> hold(mutex_);
            wake_.wait_for(hold, std::chrono::milliseconds(settings_.retryMs),
                           [this] { return nudged_ || stopping_; });
            if (stopping_) {
                return;
            }
            nudged_ = false;
        }
        std::string problem;
        if (!database) {
            DatabaseError error;
            database = ConnectLineDatabase(*settings_.database, error);
            if (database && !database->CheckSchema(error)) {
                database.reset();
            }
            if (!database) {
                problem = error.text;
            }
        }
        if (database && !SendWaiting(*database, problem)) {
            database.reset();
        }
        bool down = false;
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            down = saidDown_;
        }
        if (!problem.empty()) {
            if (!down) {
                Say("klvflash: " + OneLineMessage(problem) + " (" +
                    Plural(waiting_.load(), "record waits", "records wait") + ")");
                const std::lock_guard<std::mutex> hold(mutex_);
                saidDown_ = true;
            }
            continue;
        }
        if (down) {
            Say("klvflash: the line's database " + shown + " answers again; " +
                Plural(waiting_.load(), "record waits", "records wait") + " for it");
            const std::lock_guard<std::mutex> hold(mutex_);
            saidDown_ = false;
        }
        {
            const std::lock_guard<std::mutex> hold(mutex_);
            drained_ = waiting_.load() == 0;
        }
        wake_.notify_all();
    }
}

}  // namespace klv::tools
