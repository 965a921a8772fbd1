/*
 * Keeps the history as two append-only text files: the journal, one JSON object per line for each
 * attempt or confirmation, and beside it a .sent file with one id per line for what the line's
 * database holds. Lines are appended whole through the log-file helpers, so other stations may
 * append to the same files. Each operation first catches up by reading only what the files gained
 * past the byte offsets read so far, and keeps id lists and sets built from those reads. One mutex
 * orders this process's calls, and OpenJournalHistory hands out only a history whose Open
 * succeeded.
 */
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <nlohmann/json.hpp>

#include "tools/core/json_forms.h"
#include "tools/records/history_backends.h"
#include "tools/records/log_file.h"

namespace klv::tools {

namespace {

// The bytes of path from offset to its end; false when the file cannot be read.
bool ReadFrom(const std::string& path, uint64_t offset, std::string& bytes) {
    std::ifstream file(std::filesystem::u8path(path), std::ios::binary);
    if (!file) {
        return false;
    }
    file.seekg(0, std::ios::end);
    const std::streamoff size = file.tellg();
    if (size < 0) {
        return false;
    }
    bytes.clear();
    // An offset at or past the end, as when nothing was added since the last read, gives empty
    // bytes and true.
    if (static_cast<uint64_t>(size) <= offset) {
        return true;
    }
    file.seekg(static_cast<std::streamoff>(offset));
    bytes.resize(static_cast<size_t>(static_cast<uint64_t>(size) - offset));
    file.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Keeps only the bytes that actually arrived, in case the file delivered fewer than measured.
    bytes.resize(static_cast<size_t>(file.gcount()));
    return true;
}

// Calls take(line) for every whole line of bytes and returns how many bytes they took (a
// line still being written by another station is left for the next read).
template <typename Take>
size_t EachLine(const std::string& bytes, Take take) {
    size_t start = 0;
    for (size_t end = bytes.find('\n'); end != std::string::npos; end = bytes.find('\n', start)) {
        size_t length = end - start;
        // A line ending in \r\n is taken without the \r.
        if (length > 0 && bytes[start + length - 1] == '\r') {
            --length;
        }
        // Empty lines are skipped but still consumed.
        if (length > 0) {
            take(bytes.substr(start, length));
        }
        start = end + 1;
    }
    // For a\nb\r\nc it takes a and b and returns 5, so c, with no newline yet, is read again next
    // time.
    return start;
}

// A line of the journal: an attempt, or a confirmation (which has an attemptId).
struct JournalLine {
    bool confirmation = false;
    std::string id;
};

bool ReadJournalLine(const std::string& text, JournalLine& line) {
    // The lines this history writes start with their id (a UUID, nothing to unescape), and
    // only a confirmation has the member attemptId (inside a text its quotes would be
    // escaped): most lines are told without parsing them.
    static const std::string kStart = "{\"id\":\"";
    // text.back() is only reached when the compare matched a non-empty prefix.
    if (text.compare(0, kStart.size(), kStart) == 0 && text.back() == '}') {
        const size_t end = text.find('"', kStart.size());
        // The quick path needs a non-empty id and no backslash before its closing quote; any other
        // line is parsed in full.
        if (end != std::string::npos && end > kStart.size() &&
            text.find('\\', kStart.size()) > end) {
            line.id = text.substr(kStart.size(), end - kStart.size());
            line.confirmation = text.find("\"attemptId\":") != std::string::npos;
            return true;
        }
    }
    // Parsed without exceptions: malformed JSON gives a discarded value and the line counts as
    // unreadable.
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (json.is_discarded() || !json.is_object()) {
        return false;
    }
    const auto id = json.find("id");
    // A line without a non-empty text id is not a record.
    if (id == json.end() || !id->is_string() || id->get_ref<const std::string&>().empty()) {
        return false;
    }
    line.id = id->get<std::string>();
    line.confirmation = json.contains("attemptId");
    return true;
}

class JournalHistory final : public History {
  public:
    explicit JournalHistory(std::string path)
        : path_(std::move(path)), sentPath_(path_ + ".sent") {}
    ~JournalHistory() override {
        if (file_ != kNoLogFile) {
            CloseLogFile(file_);
        }
        if (sentFile_ != kNoLogFile) {
            CloseLogFile(sentFile_);
        }
    }
    JournalHistory(const JournalHistory&) = delete;
    JournalHistory& operator=(const JournalHistory&) = delete;

    bool Open(std::string& errorText);

    bool Append(const AttemptRecord& record, std::string& errorText) override {
        return AppendLine(false, record.id, AttemptRecordJson(record), errorText);
    }
    bool AppendConfirmation(const Confirmation& confirmation, std::string& errorText) override {
        return AppendLine(true, confirmation.id, ConfirmationJson(confirmation), errorText);
    }
    bool Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
               std::string& errorText) override;
    bool TakeUnsent(int limit, Unsent& unsent, std::string& errorText) override;
    bool MarkSent(const std::vector<std::string>& attemptIds,
                  const std::vector<std::string>& confirmationIds, std::string& errorText) override;
    int64_t CountUnsent() override;
    std::string Description() const override { return "journal " + path_; }

  private:
    bool AppendLine(bool confirmation, const std::string& id, const std::string& line,
                    std::string& errorText);
    // Reads what the two files gained since the last read (this station's lines and those
    // of any other station on the same files).
    bool Refresh(std::string& errorText);
    std::string Unreadable(const std::string& path) const {
        return "The history " + path + " cannot be read. " + WritableHistoryAdvice();
    }
    std::string Unwritable(const std::string& path, const std::string& why) const {
        return "The history " + path + " cannot be written: " + why + ". " +
               WritableHistoryAdvice();
    }

    const std::string path_;
    const std::string sentPath_;
    std::mutex lock_;
    // Append handles, kNoLogFile until Open opens them; the destructor closes only those that were
    // opened.
    intptr_t file_ = kNoLogFile;
    intptr_t sentFile_ = kNoLogFile;
    std::string identity_;  // of the journal as opened
    // What was read of the files so far.
    uint64_t read_ = 0;
    // Both offsets stop after the last newline read, so a line still being written is read again
    // whole.
    uint64_t sentRead_ = 0;
    // Counted by Refresh; Open uses them to tell a damaged file from an empty one.
    size_t readableLines_ = 0;
    size_t unreadableLines_ = 0;
    // The ids in the journal in the order of their lines (the first line of an id counts),
    // and the ids the line's database holds.
    std::vector<std::string> attemptIds_;
    std::vector<std::string> confirmationIds_;
    // Every id of either kind seen in the journal, so a repeated line is listed once and
    // AppendLine writes no id stored already.
    std::unordered_set<std::string> known_;
    std::unordered_set<std::string> sent_;
};

bool JournalHistory::Open(std::string& errorText) {
    std::string why;
    file_ = OpenLogFile(path_, why);
    if (file_ == kNoLogFile) {
        errorText = Unwritable(path_, why);
        return false;
    }
    // When this fails, file_ stays open until the destructor closes it.
    sentFile_ = OpenLogFile(sentPath_, why);
    if (sentFile_ == kNoLogFile) {
        errorText = Unwritable(sentPath_, why);
        return false;
    }
    // AppendLine passes this to FileStillAt before every write.
    identity_ = FileIdentityOfLogFile(file_);
    // A line cut short by a power loss is ended, so that the next record starts a line of
    // its own.
    for (const auto& [path, file] : {std::make_pair(path_, file_), {sentPath_, sentFile_}}) {
        std::string bytes;
        if (!ReadFrom(path, 0, bytes)) {
            errorText = Unreadable(path);
            return false;
        }
        // The cut-off fragment is ended by a newline, so it reads as one unreadable line instead
        // of joining the next record.
        if (!bytes.empty() && bytes.back() != '\n' && !AppendWholeToLogFile(file, "\n", why)) {
            errorText = Unwritable(path, why);
            return false;
        }
    }
    if (!Refresh(errorText)) {
        return false;
    }
    // Only a file with lines of which none is readable is refused; an empty or new file passes, as
    // does one with some damaged lines among records.
    if (readableLines_ == 0 && unreadableLines_ > 0) {
        errorText = "The history " + path_ +
                    " is damaged or not a klvflash history (none of its lines is a record); "
                    "move it aside (a new history is started in its place), or give another "
                    "file with --history FILE.";
        return false;
    }
    return true;
}

bool JournalHistory::Refresh(std::string& errorText) {
    std::string bytes;
    if (!ReadFrom(path_, read_, bytes)) {
        errorText = Unreadable(path_);
        return false;
    }
    // read_ advances only by what EachLine consumed, so an unfinished line at the end is read
    // again later.
    read_ += EachLine(bytes, [this](const std::string& text) {
        JournalLine line;
        if (!ReadJournalLine(text, line)) {
            ++unreadableLines_;
            return;
        }
        ++readableLines_;
        // Only the first line of an id is listed; a repeat still counts as readable.
        if (known_.insert(line.id).second) {
            (line.confirmation ? confirmationIds_ : attemptIds_).push_back(line.id);
        }
    });
    // ReadFrom clears bytes before reuse; if this read fails, the journal lines taken above stay
    // in memory and read_ stays past them.
    if (!ReadFrom(sentPath_, sentRead_, bytes)) {
        errorText = Unreadable(sentPath_);
        return false;
    }
    // Each .sent line is one id; a set ignores repeated marks.
    sentRead_ += EachLine(bytes, [this](const std::string& id) { sent_.insert(id); });
    return true;
}

bool JournalHistory::AppendLine(bool confirmation, const std::string& id, const std::string& line,
                                std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    std::string why;
    // Refuses the write, with FileStillAt's reason, when it reports false for the identity taken
    // at Open.
    if (!FileStillAt(path_, identity_, why)) {
        errorText = Unwritable(path_, why);
        return false;
    }
    // Catching up first lets the check below find an id that another station has appended already.
    if (!Refresh(errorText)) {
        return false;
    }
    // A stored id returns true without writing, as History::Append requires.
    if (known_.count(id) != 0) {
        return true;
    }
    // AppendWholeToLogFile syncs the line, and on a write that stops part way tries to cut the
    // partial line off again.
    if (!AppendWholeToLogFile(file_, line + "\n", why)) {
        errorText = Unwritable(path_, why);
        return false;
    }
    // Known at once, also when the next read of the file fails.
    known_.insert(id);
    (confirmation ? confirmationIds_ : attemptIds_).push_back(id);
    std::string ignored;
    // This read meets the line just written, which known_ already holds, so it is not listed
    // twice; its failure does not undo the write.
    Refresh(ignored);
    return true;
}

bool JournalHistory::Query(const HistoryFilter& filter, std::vector<HistoryEntry>& entries,
                           std::string& errorText) {
    std::string since;
    // An invalid since fails before anything is read.
    if (!filter.since.empty() && !SinceKey(filter.since, since, errorText)) {
        return false;
    }
    std::string bytes;
    {
        // The mutex covers only the read; parsing uses the copy and touches no shared state.
        const std::lock_guard<std::mutex> hold(lock_);
        if (!ReadFrom(path_, 0, bytes)) {
            errorText = Unreadable(path_);
            return false;
        }
    }
    // Empty when no serial is asked, which turns the text filter below off.
    const std::string serialHex =
        filter.serial.empty() ? std::string() : "\"serialHex\":\"" + LowerHex(filter.serial) + "\"";
    std::vector<AttemptRecord> attempts;
    std::unordered_set<std::string> seen;
    std::unordered_map<std::string, Confirmation> newest;  // by attempt id
    EachLine(bytes, [&](const std::string& text) {
        std::string why;
        JournalLine line;
        // Only the first line of an id counts, as in the id lists; confirmations are gathered
        // whatever the filter, since any listed attempt may need one.
        if (!ReadJournalLine(text, line) || !seen.insert(line.id).second) {
            return;
        }
        if (line.confirmation) {
            Confirmation confirmation;
            if (ConfirmationFromJson(text, confirmation, why)) {
                auto it = newest.find(confirmation.attemptId);
                // With <=, of two confirmations at the same time the later line wins.
                if (it == newest.end() || it->second.at <= confirmation.at) {
                    newest[confirmation.attemptId] = std::move(confirmation);
                }
            }
            return;
        }
        // A line without the serial's exact bytes in hex is not parsed.
        if (!serialHex.empty() && text.find(serialHex) == std::string::npos) {
            return;
        }
        AttemptRecord attempt;
        // since compares as text against the prefix key: started 2026-12-10T09:00:00.000Z is kept
        // for since 2026-12-10, and one of 2026-12-09 is not.
        if (!AttemptRecordFromJson(text, attempt, why) ||
            (!filter.serial.empty() && attempt.serial != filter.serial) ||
            (!since.empty() && attempt.started < since) ||
            (filter.failedOnly && attempt.resultCode == 0)) {
            return;
        }
        attempts.push_back(std::move(attempt));
    });
    // Newest first; of two started at the same time, the later line first.
    std::reverse(attempts.begin(), attempts.end());
    // Lines A at 10:00, B at 10:05 and C at 10:00 are reversed to C, B, A and stably sorted to B,
    // C, A.
    std::stable_sort(
        attempts.begin(), attempts.end(),
        [](const AttemptRecord& a, const AttemptRecord& b) { return a.started > b.started; });
    // Cut after sorting so that the newest stay; a limit of 0 or less keeps all.
    if (filter.limit > 0 && attempts.size() > static_cast<size_t>(filter.limit)) {
        attempts.resize(static_cast<size_t>(filter.limit));
    }
    std::vector<HistoryEntry> found;
    found.reserve(attempts.size());
    for (AttemptRecord& attempt : attempts) {
        HistoryEntry entry;
        // Attaches the newest confirmation of this attempt, when there is one.
        if (auto it = newest.find(attempt.id); it != newest.end()) {
            entry.confirmation = it->second;
        }
        entry.attempt = std::move(attempt);
        found.push_back(std::move(entry));
    }
    // entries is replaced only on success; every failure above returns before it.
    entries = std::move(found);
    return true;
}

bool JournalHistory::TakeUnsent(int limit, Unsent& unsent, std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!Refresh(errorText)) {
        return false;
    }
    // A limit of 0 or less takes everything; attempts and confirmations are limited separately.
    const size_t most = limit > 0 ? static_cast<size_t>(limit) : SIZE_MAX;
    std::unordered_set<std::string> wantedAttempts;
    std::unordered_set<std::string> wantedConfirmations;
    // The oldest unsent ids, in the order of their first lines.
    for (const std::string& id : attemptIds_) {
        if (wantedAttempts.size() < most && sent_.count(id) == 0) {
            wantedAttempts.insert(id);
        }
    }
    for (const std::string& id : confirmationIds_) {
        if (wantedConfirmations.size() < most && sent_.count(id) == 0) {
            wantedConfirmations.insert(id);
        }
    }
    Unsent taken;
    if (!wantedAttempts.empty() || !wantedConfirmations.empty()) {
        std::string bytes;
        if (!ReadFrom(path_, 0, bytes)) {
            errorText = Unreadable(path_);
            return false;
        }
        // Parses only the lines Refresh consumed, which the chosen ids came from; a line appended
        // or finished since is left for a later call.
        bytes.resize(static_cast<size_t>(std::min<uint64_t>(bytes.size(), read_)));
        // In the order of the lines: oldest first.
        EachLine(bytes, [&](const std::string& text) {
            JournalLine line;
            std::string why;
            if (!ReadJournalLine(text, line)) {
                return;
            }
            // erase makes the first line of each id the one taken, so a later repeat finds nothing
            // to take; a line that fails to parse is left out of this batch though it counted
            // toward the limit.
            if (!line.confirmation && wantedAttempts.erase(line.id) != 0) {
                AttemptRecord attempt;
                if (AttemptRecordFromJson(text, attempt, why)) {
                    taken.attempts.push_back(std::move(attempt));
                }
            } else if (line.confirmation && wantedConfirmations.erase(line.id) != 0) {
                Confirmation confirmation;
                if (ConfirmationFromJson(text, confirmation, why)) {
                    taken.confirmations.push_back(std::move(confirmation));
                }
            }
        });
    }
    // unsent is replaced only on success.
    unsent = std::move(taken);
    return true;
}

bool JournalHistory::MarkSent(const std::vector<std::string>& attemptIds,
                              const std::vector<std::string>& confirmationIds,
                              std::string& errorText) {
    const std::lock_guard<std::mutex> hold(lock_);
    if (!Refresh(errorText)) {
        return false;
    }
    std::string lines;
    for (const auto* ids : {&attemptIds, &confirmationIds}) {
        for (const std::string& id : *ids) {
            // Empty ids and ids with a newline are left out, since each .sent line must hold one
            // whole id; ids marked already are not written again.
            if (!id.empty() && id.find('\n') == std::string::npos && sent_.count(id) == 0) {
                lines += id + "\n";
            }
        }
    }
    if (lines.empty()) {
        return true;
    }
    std::string why;
    // All ids go in one whole append, synced together, or the call reports failure.
    if (!AppendWholeToLogFile(sentFile_, lines, why)) {
        errorText = Unwritable(sentPath_, why);
        return false;
    }
    // Recorded at once so that the marks hold even if the next read fails; that read inserts them
    // again without effect.
    EachLine(lines, [this](const std::string& id) { sent_.insert(id); });
    std::string ignored;
    Refresh(ignored);
    return true;
}

int64_t JournalHistory::CountUnsent() {
    const std::lock_guard<std::mutex> hold(lock_);
    std::string ignored;
    // -1 when the files cannot be read, the value History uses for unknown.
    if (!Refresh(ignored)) {
        return -1;
    }
    int64_t count = 0;
    // Each listed id of either kind that .sent lacks counts once; ids in .sent but not in the
    // journal lower nothing.
    for (const auto* ids : {&attemptIds_, &confirmationIds_}) {
        for (const std::string& id : *ids) {
            count += sent_.count(id) == 0 ? 1 : 0;
        }
    }
    return count;
}

}  // namespace

std::unique_ptr<History> OpenJournalHistory(const std::string& path, std::string& errorText) {
    if (!MakeHistoryFolder(path, errorText)) {
        return nullptr;
    }
    // When Open fails the history is dropped here, and its destructor closes whichever files were
    // opened.
    auto history = std::make_unique<JournalHistory>(path);
    if (!history->Open(errorText)) {
        return nullptr;
    }
    return history;
}

}  // namespace klv::tools
