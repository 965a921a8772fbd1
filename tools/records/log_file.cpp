#include "tools/records/log_file.h"

namespace klv::tools {

bool FileStillAt(const std::string& path, const std::string& identity, std::string& errorText) {
    if (!identity.empty() && FileIdentityOfPath(path) == identity) {
        return true;
    }
    errorText =
        "the file was removed, renamed or replaced while klvflash had it open, so what "
        "is written there would be lost";
    return false;
}

}  // namespace klv::tools
