/*
 * Finds the listed port whose name compares equal to path and reads its USB ids and serial number
 * from its instance id; the first match wins, and PortFacts stays empty when none matches.
 */
#include "tools/core/port_facts.h"

#include <vector>

#include "discovery/port_info.h"
#include "discovery/scan_for_device.h"
#include "discovery/system_ports.h"
#include "discovery/usb_instance_id.h"
#include "discovery/utf_text.h"

namespace klv::tools {

PortFacts FactsOfPort(PortEnumerator& ports, const std::string& path) {
    // The table has room for 256 entries; the loop reads as many as EnumeratePorts returns.
    constexpr int kCapacity = 256;
    std::vector<PortInfo> table(kCapacity);
    const int count = ports.EnumeratePorts(table.data(), kCapacity);
    const std::string wanted = ComparablePortName(path);
    PortFacts facts;
    for (int i = 0; i < count; ++i) {
        const std::string name = Utf16ToUtf8(std::u16string(FieldText(table[i].portName)));
        if (name.empty() || ComparablePortName(name) != wanted) {
            continue;
        }
        facts.usb = ReadUsbIds(table[i].instanceId);
        facts.serial = Utf16ToUtf8(SerialOfInstance(table[i].instanceId));
        break;
    }
    return facts;
}

}  // namespace klv::tools
