/*
 * Finds the instrument's port in a loop: each pass tries ScanForDevice, reports ports that are
 * present but fail to open, then waits on the device watch for a change, the rescan period or the
 * stop flag. When the watch fails, the loop sleeps in slices that check the stop flag instead.
 * OpenNamedPort serves a port given by name and maps a failed open to its diagnosed cause.
 */
#include "tools/core/port_selection.h"

#include <algorithm>
#include <chrono>
#include <map>

#include "discovery/device_change_watch.h"
#include "discovery/port_listing.h"
#include "discovery/scan_for_device.h"
#include "discovery/system_ports.h"
#include "discovery/utf_text.h"
#include "package/fw_package.h"
#include "platform/sleep.h"
#include "transport/mt_access_if_comm_port.h"

namespace klv::tools {

namespace {

using Clock = std::chrono::steady_clock;
using PortFailures = std::map<std::string, OpenFailure>;

constexpr int kStopCheckMs = 100;
constexpr int kRescanMinMs = 10;  // a shorter period would only spin

// The ports of the instrument that are present but do not open, with the reason. A port
// listed before its device node exists is left out: udev is still making it.
PortFailures UnopenedPorts(PortEnumerator& ports, const FWPackage& package) {
    PortFailures failures;
    for (const PortListEntry& entry : ListPorts(ports, package)) {
        // Only served entries that have a port name are diagnosed.
        if (!entry.served || entry.portName.empty()) {
            continue;
        }
        const std::string name = Utf16ToUtf8(entry.portName);
        const OpenFailure why = DiagnoseOpenFailure(name);
        if (why != OpenFailure::Missing) {
            failures[name] = why;
        }
    }
    return failures;
}

// Without a device watch: sleeps in short slices so that the stop flag is seen.
bool SleepUnlessStopped(int ms, const std::atomic<bool>& stop) {
    // Returns true when the full time has passed and false as soon as stop is seen. Each slice is
    // at most 100 ms, so a stop is noticed within that time: 250 ms sleeps 100, 100, then 50.
    const Clock::time_point end = Clock::now() + std::chrono::milliseconds(ms);
    while (!stop.load()) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
        if (left <= 0) {
            return true;
        }
        SleepMs(static_cast<int>(std::min<long long>(left, kStopCheckMs)));
    }
    return false;
}

}  // namespace

SearchOutcome SearchForInstrument(MTAccessIfCommPort& port, const FWPackage& package,
                                  PortEnumerator& ports, DeviceChangeWatch& watch,
                                  const SearchSettings& settings, const std::atomic<bool>& stop,
                                  SearchObserver& observer) {
    const Clock::time_point start = Clock::now();
    // A rescanMs of 0 or less becomes 10 ms.
    const int rescanMs = std::max(settings.rescanMs, kRescanMinMs);
    bool waiting = false;
    bool watchLost = false;
    PortFailures told;
    for (;;) {
        if (ScanForDevice(port, package, ports) == ScanAttached) {
            return {SearchEnd::Attached, false};
        }
        if (!waiting) {
            waiting = true;
            observer.Waiting();
        }
        PortFailures now = UnopenedPorts(ports, package);
        // Compared with what the previous pass reported: a new port or a changed cause is
        // reported. A port that vanished drops out of told, so it is reported again when it comes
        // back.
        for (const auto& [name, why] : now) {
            const auto before = told.find(name);
            if (before == told.end() || before->second != why) {
                observer.CannotOpen(name, why);
            }
        }
        told = std::move(now);

        int sliceMs = rescanMs;
        // E.g. limitMs 5000 with 4200 ms gone leaves 800, so this slice waits 800 ms rather than
        // the full 2000.
        if (settings.limitMs >= 0) {
            const auto left =
                settings.limitMs -
                std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
            // The limit is checked after a scan, so even a limitMs of 0 scans once before
            // returning Expired.
            if (left <= 0) {
                return {SearchEnd::Expired, !told.empty()};
            }
            sliceMs = static_cast<int>(std::min<long long>(left, rescanMs));
        }
        // Checked before waiting, so a stop set during the scan does not first wait out a slice.
        if (stop.load()) {
            return {SearchEnd::Stopped, !told.empty()};
        }
        switch (watch.WaitForChange(sliceMs, stop)) {
            case DeviceChangeWatch::Result::Stopped:
                return {SearchEnd::Stopped, !told.empty()};
            case DeviceChangeWatch::Result::Failed:
                if (!watchLost) {
                    watchLost = true;
                    observer.NotWatching();
                }
                // Without a watch, the slice is slept here; otherwise the loop would scan again at
                // once.
                if (!SleepUnlessStopped(sliceMs, stop)) {
                    return {SearchEnd::Stopped, !told.empty()};
                }
                break;
            // Both lead to a new scan; a timeout covers changes that came without an event.
            case DeviceChangeWatch::Result::Changed:
            case DeviceChangeWatch::Result::TimedOut:
                break;
        }
    }
}

std::optional<OpenFailure> OpenNamedPort(MTAccessIfCommPort& port, const std::string& name) {
    const std::u16string transportName = Utf8ToUtf16(TransportPortName(name));
    if (!port.Open(transportName)) {
        return DiagnoseOpenFailure(name);
    }
    // The name is kept only after the open succeeded.
    port.currentPortName = transportName;
    return std::nullopt;
}

}  // namespace klv::tools
