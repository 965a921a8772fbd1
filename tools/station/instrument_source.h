#pragma once
// Where the station finds its instruments and opens their ports. The system's source
// reads the port table (the same listing and matching as klvflash --list), waits for
// device events and opens serial ports; tests give the station instruments of their own.

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "package/fw_package.h"
#include "protocol/mt_access_interface.h"
#include "transport/open_failure.h"

namespace klv::tools {

// A port that may hold an instrument to update.
struct Candidate {
    std::string key;  // how the station tells instruments apart
    std::string port;
    std::optional<UsbId> usb;
    std::string serial;  // the USB serial number; empty when unknown
    // The key is the USB serial number: two instruments present at once may share it (cloned
    // or blank serial numbers happen), and then they are two. Any other key names one device.
    bool keyIsSerial = false;
};

// An instrument's port, open, owned by the worker that updates it.
class OpenPort {
  public:
    virtual ~OpenPort() = default;
    virtual MTAccessInterface& Port() = 0;
};

class InstrumentSource {
  public:
    virtual ~InstrumentSource() = default;
    // The ports present now that may hold an instrument to update.
    virtual std::vector<Candidate> Present() = 0;
    // Opens the candidate's port; null (and why) when it does not open.
    virtual std::unique_ptr<OpenPort> Open(const Candidate& candidate, OpenFailure& why) = 0;
    // Waits up to ms for the present devices to change; true when they did.
    virtual bool WaitForChange(int ms, const std::atomic<bool>& stop) = 0;
};

// What names one device however the port is spelled (on Linux a /dev/serial/by-id link and
// the node it points to; on Windows COM3 and \\.\COM3): the device itself where the system
// tells it, else the name. One implementation per OS.
std::string PortIdentity(const std::string& name);

// The system's serial ports. With wired ports, exactly those that are present as terminal
// devices, keyed by PortIdentity; otherwise every present port whose USB ids the package
// lists, told apart by the USB serial number (the port name stands in without one).
std::unique_ptr<InstrumentSource> SystemInstrumentSource(const FWPackage& package,
                                                         std::vector<std::string> wiredPorts,
                                                         const std::string& sysRoot,
                                                         const std::string& devRoot);

}  // namespace klv::tools
