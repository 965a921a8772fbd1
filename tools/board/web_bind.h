#pragma once
// What differs between the systems when the web server takes its port: how a second
// server is kept off the same port, and what a failed bind's error means.

#include <cstdint>
#include <string>

namespace klv::tools {

// Set on the listening socket before it is bound: the port is this server's alone (a second
// station on it is refused), yet a restarted station gets it back at once. False with the
// system's text when the option cannot be set.
bool ReservePortAlone(std::uintptr_t socket, std::string& error);

enum class BindTrouble { InUse, Privileged, Elsewhere };

// A failed bind's system error code: another program has the port, the port needs
// privileges, or anything else (an address that is not this computer's...).
BindTrouble ClassifyBindError(int systemError);

}  // namespace klv::tools
