#include <cctype>

#include "tools/station/instrument_source.h"

namespace klv::tools {

std::string PortIdentity(const std::string& name) {
    // COM3, com3 and \\.\COM3 are one port.
    std::string text = name;
    if (text.rfind("\\\\.\\", 0) == 0) {
        text.erase(0, 4);
    }
    for (char& ch : text) {
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    }
    return "name:" + text;
}

}  // namespace klv::tools
