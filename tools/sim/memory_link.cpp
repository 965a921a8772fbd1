/*
 * Joins two ByteStream ends through a pair of byte queues guarded by one mutex. Each end writes
 * into the other end's queue and reads its own. One condition variable wakes readers on new bytes
 * or on a disconnect. Disconnect also drops every queued byte.
 */
#include "tools/sim/memory_link.h"

#include <algorithm>
#include <chrono>

namespace klv::sim {

MemoryLink::MemoryLink() : hostEnd(*this, 0), deviceEnd(*this, 1) {}

int MemoryLink::End::Read(uint8_t* buffer, int count, int timeoutMs) {
    if (count <= 0) {
        return 0;
    }
    std::unique_lock lock(link.mutex);
    auto& in = link.queue[side];
    // A reader wakes on waiting bytes or on a pulled cable.
    auto ready = [&] { return !in.empty() || !link.connected; };
    if (timeoutMs < 0) {
        link.changed.wait(lock, ready);
    } else if (!link.changed.wait_for(lock, std::chrono::milliseconds(timeoutMs), ready)) {
        return 0;
    }
    // Checked after the wait, so a pulled cable reads as -1 rather than 0, even with an unlimited
    // timeout.
    if (!link.connected) {
        return -1;
    }
    const int n = static_cast<int>(std::min<size_t>(in.size(), static_cast<size_t>(count)));
    std::copy_n(in.begin(), n, buffer);
    in.erase(in.begin(), in.begin() + n);
    return n;
}

bool MemoryLink::End::Write(const uint8_t* data, int count) {
    {
        std::lock_guard lock(link.mutex);
        if (!link.connected) {
            return false;
        }
        // The host end (side 0) writes into queue 1, the device's, and the device end into queue
        // 0.
        auto& out = link.queue[1 - side];
        out.insert(out.end(), data, data + std::max(count, 0));
    }
    // Notified after the lock is released, so woken readers can take the mutex at once.
    link.changed.notify_all();
    return true;
}

size_t MemoryLink::End::Pending() {
    std::lock_guard lock(link.mutex);
    return link.queue[side].size();
}

void MemoryLink::End::Discard() {
    std::lock_guard lock(link.mutex);
    link.queue[side].clear();
}

void MemoryLink::Disconnect() {
    {
        std::lock_guard lock(mutex);
        connected = false;
        queue[0].clear();
        queue[1].clear();
    }
    changed.notify_all();
}

bool MemoryLink::IsConnected() {
    std::lock_guard lock(mutex);
    return connected;
}

}  // namespace klv::sim
