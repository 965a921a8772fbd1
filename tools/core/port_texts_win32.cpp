/*
 * The Windows build's operator texts, held in a function-local static returned by reference; here
 * the permission fix is empty.
 */
#include "tools/core/port_texts.h"

namespace klv::tools {

const PortTexts& SystemPortTexts() {
    static const PortTexts texts{
        "COM7",
        "klvflash --list",
        "",
        "a hidden window of its own receives the system's device notifications and it scans "
        "again at each, and also every 2 s, for a port that another program lets go of",
        "Ctrl-Break or closing the console window",
    };
    return texts;
}

}  // namespace klv::tools
