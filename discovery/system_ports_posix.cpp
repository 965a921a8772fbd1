/*
 * Linux answers to the port questions: a sysfs enumerator lists the ports under the given roots,
 * the transport opens names unchanged, and names compare by canonical path.
 */
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>

#include "discovery/port_enumerator_linux.h"
#include "discovery/system_ports.h"

std::unique_ptr<PortEnumerator> SystemPortList(const std::string& sysRoot,
                                               const std::string& devRoot) {
    return std::make_unique<SysfsPortEnumerator>(sysRoot, devRoot);
}

std::string TransportPortName(const std::string& name) {
    return name;
}

std::string ComparablePortName(const std::string& name) {
    std::error_code ec;
    // A name that cannot be resolved, such as a missing path or a broken link, is compared as
    // given.
    const std::filesystem::path resolved = std::filesystem::canonical(name, ec);
    return ec ? name : resolved.string();
}

std::string DeviceWatchDescription(const std::string& devRoot) {
    return devRoot + " for new devices (inotify)";
}
