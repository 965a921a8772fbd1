#include <windows.h>

#include <algorithm>
#include <cwctype>

#include "discovery/scan_for_device.h"
#include "discovery/system_ports.h"
#include "discovery/utf_text.h"

namespace {

std::string WithoutDevicePrefix(const std::string& name) {
    // rfind from position 0 only tests for the prefix at the start: \\.\COM3 gives COM3, and COM3
    // stays as it is.
    return name.rfind("\\\\.\\", 0) == 0 ? name.substr(4) : name;
}

}  // namespace

std::unique_ptr<PortEnumerator> SystemPortList(const std::string&, const std::string&) {
    return CreateSystemPortEnumerator();
}

std::string TransportPortName(const std::string& name) {
    return WithoutDevicePrefix(name);
}

std::string ComparablePortName(const std::string& name) {
    std::string plain = WithoutDevicePrefix(name);
    // Only ASCII a to z are raised, so com3 and \\.\COM3 both give COM3 whatever the locale.
    std::transform(plain.begin(), plain.end(), plain.begin(), [](char c) {
        return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
    });
    return plain;
}

std::string DeviceWatchDescription(const std::string&) {
    return "for new devices (device notifications)";
}
