#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "tools/board/web_bind.h"

namespace klv::tools {

// SO_REUSEADDR lets a restarted station take its port while the last connections of the
// one before are in TIME_WAIT; it never lets two listen on it. SO_REUSEPORT would, so it
// is not set.
bool ReservePortAlone(std::uintptr_t socket, std::string& error) {
    const int yes = 1;
    if (setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes) != 0) {
        error = std::strerror(errno);
        return false;
    }
    return true;
}

BindTrouble ClassifyBindError(int systemError) {
    if (systemError == EADDRINUSE) {
        return BindTrouble::InUse;
    }
    if (systemError == EACCES) {
        return BindTrouble::Privileged;
    }
    return BindTrouble::Elsewhere;
}

}  // namespace klv::tools
