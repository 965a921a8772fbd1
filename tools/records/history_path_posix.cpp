#include <cstdlib>

#include "tools/records/history_backends.h"

namespace klv::tools {

std::string DefaultHistoryPath(std::string& errorText) {
    // The XDG base directories: state that outlives a run but is not a user's document.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state != nullptr && state[0] == '/') {
        return std::string(state) + "/klv/" + DefaultHistoryFileName();
    }
    const char* home = std::getenv("HOME");
    if (home != nullptr && home[0] != '\0') {
        return std::string(home) + "/.local/state/klv/" + DefaultHistoryFileName();
    }
    errorText =
        "Neither XDG_STATE_HOME nor HOME is set, so the history has no place; give one with "
        "--history FILE, or --no-history.";
    return {};
}

}  // namespace klv::tools
