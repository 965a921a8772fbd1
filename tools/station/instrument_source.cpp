/*
 * Supplies the station's candidates from the system and opens them as serial ports. Candidates are
 * either every listed port that the package serves, or only the port names given. Present chooses
 * the mode by whether names were given. Open wraps an MTAccessIfCommPort in an OpenPort owned by
 * the caller, and WaitForChange passes to a DeviceChangeWatch on devRoot. The port enumerator is
 * built once from sysRoot and devRoot and reused on every scan.
 */
#include "tools/station/instrument_source.h"

#include <algorithm>

#include "discovery/device_change_watch.h"
#include "discovery/port_listing.h"
#include "discovery/scan_for_device.h"
#include "discovery/system_ports.h"
#include "discovery/utf_text.h"
#include "tools/core/file_checks.h"
#include "tools/core/port_facts.h"
#include "tools/core/port_selection.h"
#include "transport/mt_access_if_comm_port.h"

namespace klv::tools {

namespace {

class SerialPort final : public OpenPort {
  public:
    MTAccessInterface& Port() override { return port; }
    MTAccessIfCommPort port;
};

class SystemSource final : public InstrumentSource {
  public:
    SystemSource(const FWPackage& package, std::vector<std::string> wired,
                 const std::string& sysRoot, const std::string& devRoot)
        : package(package),
          wired(std::move(wired)),
          ports(SystemPortList(sysRoot, devRoot)),
          watch(devRoot) {}

    std::vector<Candidate> Present() override { return wired.empty() ? Served() : Wired(); }

    std::unique_ptr<OpenPort> Open(const Candidate& candidate, OpenFailure& why) override {
        auto port = std::make_unique<SerialPort>();
        port->port.trace = nullptr;
        // On failure, why is set and null is returned; the half-made port is released with its
        // unique_ptr.
        if (const auto failure = OpenNamedPort(port->port, candidate.port)) {
            why = *failure;
            return nullptr;
        }
        return port;
    }

    bool WaitForChange(int ms, const std::atomic<bool>& stop) override {
        return watch.WaitForChange(ms, stop) == DeviceChangeWatch::Result::Changed;
    }

  private:
    std::vector<Candidate> Served() {
        std::vector<Candidate> found;
        for (const PortListEntry& entry : ListPorts(*ports, package)) {
            // A port the package does not serve, or one without a name, gives no candidate.
            if (!entry.served || entry.portName.empty()) {
                continue;
            }
            Candidate c;
            c.port = Utf16ToUtf8(entry.portName);
            c.usb = entry.usbIds;
            c.serial = Utf16ToUtf8(entry.serial);
            c.keyIsSerial = !c.serial.empty();
            // With no serial number the port name is the key, so the same instrument on another
            // port counts as another.
            c.key = c.keyIsSerial ? "serial:" + c.serial : c.port;
            found.push_back(std::move(c));
        }
        return found;
    }

    // A named port is a slot: its key is the first name given for the device it is now,
    // so that two names of one device share a key (it is updated once), while a slot keeps
    // its key when another instrument is plugged into it (it is not updated again).
    std::vector<Candidate> Wired() {
        std::vector<Candidate> found;
        std::vector<std::pair<std::string, std::string>> slotOfDevice;  // device, first name
        for (const std::string& name : wired) {
            // A name that is not a terminal device now is left out of this scan and taken again
            // once it is one.
            if (CheckTerminalDevice("--port", name).result != PortCheck::Result::Terminal) {
                continue;
            }
            const std::string device = PortIdentity(name);
            std::string slot = name;
            const auto same =
                std::find_if(slotOfDevice.begin(), slotOfDevice.end(),
                             [&](const auto& entry) { return entry.first == device; });
            // For example, with a by-id link listed first and its node second, both resolve to one
            // identity, so both get the key port: plus the link's name.
            if (same != slotOfDevice.end()) {
                slot = same->second;
            } else {
                slotOfDevice.emplace_back(device, name);
            }
            const PortFacts facts = FactsOfPort(*ports, name);
            // The fields are key, port, USB ids and serial, in that order; keyIsSerial stays
            // false, since a slot key names one device.
            found.push_back({"port:" + slot, name, facts.usb, facts.serial});
        }
        return found;
    }

    const FWPackage& package;
    const std::vector<std::string> wired;
    const std::unique_ptr<PortEnumerator> ports;
    DeviceChangeWatch watch;
};

}  // namespace

std::unique_ptr<InstrumentSource> SystemInstrumentSource(const FWPackage& package,
                                                         std::vector<std::string> wiredPorts,
                                                         const std::string& sysRoot,
                                                         const std::string& devRoot) {
    return std::make_unique<SystemSource>(package, std::move(wiredPorts), sysRoot, devRoot);
}

}  // namespace klv::tools
