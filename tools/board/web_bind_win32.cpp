#include <winsock2.h>

#include "tools/board/web_bind.h"

namespace klv::tools {

// Windows lets any later socket take a port with SO_REUSEADDR, even one that listens
// already; SO_EXCLUSIVEADDRUSE keeps the port this server's alone.
bool ReservePortAlone(std::uintptr_t socket, std::string& error) {
    const BOOL yes = TRUE;
    if (setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                   reinterpret_cast<const char*>(&yes), sizeof yes) != 0) {
        error = "Windows socket error " + std::to_string(WSAGetLastError());
        return false;
    }
    return true;
}

// Windows has no privileged ports: WSAEACCES means another socket holds the port alone.
BindTrouble ClassifyBindError(int systemError) {
    if (systemError == WSAEADDRINUSE || systemError == WSAEACCES) {
        return BindTrouble::InUse;
    }
    return BindTrouble::Elsewhere;
}

}  // namespace klv::tools
