/*
 * Helpers that both kinds of history share: the advice ending every message about a history that
 * cannot be written, creation of the history's folder before its file is opened, and the check
 * that turns a since filter into a text key comparable with start times.
 */
#include <cctype>
#include <filesystem>
#include <system_error>

#include "tools/records/history_backends.h"

namespace klv::tools {

namespace {

// True only when the count characters from at lie inside text and all are decimal digits; a count
// of 0 at the very end of text gives true.
bool Digits(const std::string& text, size_t at, size_t count) {
    if (at + count > text.size()) {
        return false;
    }
    for (size_t i = at; i < at + count; ++i) {
        if (std::isdigit(static_cast<unsigned char>(text[i])) == 0) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string WritableHistoryAdvice() {
    return "Give a writable file with --history FILE, or --no-history.";
}

bool MakeHistoryFolder(const std::string& path, std::string& errorText) {
    const std::filesystem::path folder = std::filesystem::u8path(path).parent_path();
    // A bare file name has no folder part, so nothing needs creating.
    if (folder.empty()) {
        return true;
    }
    std::error_code error;
    if (std::filesystem::is_directory(folder, error)) {
        return true;
    }
    std::filesystem::create_directories(folder, error);
    if (error) {
        errorText = "The folder of the history " + path + " cannot be created: " + error.message() +
                    ". " + WritableHistoryAdvice();
        return false;
    }
    return true;
}

bool SinceKey(const std::string& since, std::string& key, std::string& errorText) {
    // The start times are UTC in one fixed form (2026-12-10T14:03:07.250Z), so that a
    // prefix of that form compares as text: every record at or after it is >= the prefix.
    std::string text = since;
    // 2026-12-10 14:03:07Z becomes 2026-12-10T14:03:07: the Z and the space are dropped so that
    // the key is a plain prefix of the stored form.
    if (!text.empty() && (text.back() == 'Z' || text.back() == 'z')) {
        text.pop_back();
    }
    if (text.size() > 10 && text[10] == ' ') {
        text[10] = 'T';
    }
    // date, then optional hours, minutes, seconds and fraction: the places of their digits.
    bool valid = text.size() >= 10 && Digits(text, 0, 4) && text[4] == '-' && Digits(text, 5, 2) &&
                 text[7] == '-' && Digits(text, 8, 2);
    if (valid && text.size() > 10) {
        // Only lengths 13, 16 and 19 or more end on a whole hour, minute or second;
        // 2026-12-10T14:0 (length 15) is refused.
        valid = text[10] == 'T' && (text.size() == 13 || text.size() == 16 || text.size() >= 19) &&
                Digits(text, 11, 2);
        if (valid && text.size() >= 16) {
            valid = text[13] == ':' && Digits(text, 14, 2);
        }
        if (valid && text.size() >= 19) {
            valid = text[16] == ':' && Digits(text, 17, 2);
        }
        if (valid && text.size() > 19) {
            valid = text[19] == '.' && text.size() > 20 && Digits(text, 20, text.size() - 20);
        }
    }
    if (!valid) {
        errorText = "\"" + since +
                    "\" is not a UTC date or time; give one such as 2026-12-10 or "
                    "2026-12-10T14:03:07Z.";
        return false;
    }
    key = text;
    return true;
}

}  // namespace klv::tools
