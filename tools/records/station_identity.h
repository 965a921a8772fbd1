#pragma once
// Who made a record: the station's name and the operator's, as the system knows them.

#include <string>

namespace klv::tools {

// The computer's name; empty when the system does not say.
std::string HostName();
// The name the operator logged in with; empty when the system does not say.
std::string LoginName();

}  // namespace klv::tools
