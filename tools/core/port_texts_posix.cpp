/*
 * The POSIX build's operator texts, held in a function-local static that is built on the first
 * call and returned by reference; the fields follow the order of PortTexts.
 */
#include "tools/core/port_texts.h"

namespace klv::tools {

const PortTexts& SystemPortTexts() {
    static const PortTexts texts{
        "/dev/ttyACM0",
        "ls /dev/ttyACM* /dev/ttyUSB*",
        "add your user to the dialout group (sudo usermod -aG dialout $USER) and log in again",
        "it watches /dev with inotify (no polling) and scans again whenever a serial device "
        "appears, goes or changes its permissions, and also every 2 s, for a port that "
        "another program lets go of",
        "SIGTERM or SIGHUP",
    };
    return texts;
}

}  // namespace klv::tools
