#pragma once
// The system's serial ports as a console tool names them: the list of present ports, the
// name the transport opens, how two names of one port compare. One implementation per OS
// (system_ports_posix.cpp: /sys and /dev; system_ports_win32.cpp: SetupDi and COM names).

#include <memory>
#include <string>

class PortEnumerator;

// The present serial ports. sysRoot and devRoot replace /sys and /dev for the tests
// (Linux; Windows ignores them).
std::unique_ptr<PortEnumerator> SystemPortList(const std::string& sysRoot,
                                               const std::string& devRoot);

// The name the transport opens for a port named on the command line: as given on Linux;
// on Windows without a leading \\.\ (the transport adds it).
std::string TransportPortName(const std::string& name);

// A form of a port's name that is equal for two names of one port: the path with links
// resolved on Linux; on Windows the COM name without \\.\, in capitals.
std::string ComparablePortName(const std::string& name);

// What the device watch watches, for "cannot watch ...": "/dev for new devices
// (inotify)" (devRoot stands for /dev), "for new devices (device notifications)".
std::string DeviceWatchDescription(const std::string& devRoot);
