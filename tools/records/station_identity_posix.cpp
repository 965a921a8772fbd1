/*
 * Reads the station's and the operator's names through POSIX calls; each function returns an empty
 * string when the system gives nothing usable.
 */
#include <pwd.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <string>

#include "tools/records/station_identity.h"

namespace klv::tools {

std::string HostName() {
    char name[256] = {};
    // One byte less than the buffer is passed, so the zeroed last byte still ends the string if
    // the name is cut short.
    if (gethostname(name, sizeof name - 1) != 0) {
        return {};
    }
    return name;
}

std::string LoginName() {
    // The account the tool runs under; LOGNAME/USER only where it has no entry.
    struct passwd entry {};
    struct passwd* found = nullptr;
    char buffer[1024];
    if (getpwuid_r(geteuid(), &entry, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        return found->pw_name;
    }
    for (const char* variable : {"LOGNAME", "USER"}) {
        if (const char* value = std::getenv(variable); value != nullptr && *value != '\0') {
            return value;
        }
    }
    return {};
}

}  // namespace klv::tools
