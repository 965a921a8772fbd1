/*
 * Paces the simulated instrument's side of a byte stream to USB full-speed frames. Read pulls raw
 * bytes from the underlying line and splits them into host packets by their 4-byte header. It
 * releases each packet only once the paced FrameSchedule says the frame carrying its last USB
 * packet has ended. Write holds each reply until its frames have passed. A second schedule, fed
 * with a host and an instrument that take no time, gives the minimum that Report sets beside the
 * actual time. The clock starts at the first byte in either direction.
 */
#include "tools/sim/full_speed_link.h"

#include <algorithm>
#include <cmath>
#include <thread>

namespace klv::sim {

namespace {

int UsbPackets(int bytes) {
    // Rounds up to whole 64-byte USB packets, and an empty transfer still takes one: 130 bytes
    // gives (130+63)/64 = 3, and 0 bytes gives 1.
    return std::max(1, (bytes + FrameSchedule::kPacketBytes - 1) / FrameSchedule::kPacketBytes);
}

int64_t FrameOf(double ms) {
    // A time of 3.7 ms lies in frame 3.
    return static_cast<int64_t>(std::floor(ms));
}

// A host packet: the 4-byte header and the payload its length announces.
size_t PacketSize(const std::vector<uint8_t>& bytes) {
    // With fewer than 4 bytes the length is not known yet; 0 tells callers that no packet size is
    // available.
    if (bytes.size() < 4) {
        return 0;
    }
    // The payload length is little-endian in bytes 2 and 3: 10 00 gives 16, so the packet is 20
    // bytes.
    return 4 + (static_cast<size_t>(bytes[2]) | static_cast<size_t>(bytes[3]) << 8);
}

}  // namespace

int64_t FrameSchedule::Direction::Place(int64_t from, int packets) {
    // A direction idle since before `from` starts afresh at that frame; otherwise new packets
    // queue behind those already placed.
    if (from > frame) {
        frame = from;
        used = 0;
    }
    while (packets > 0) {
        // A full frame pushes the rest into the next one: with 5 used and 30 packets, 14 fill this
        // frame and 16 go into frame+1, which is returned.
        if (used == kPacketsPerFrame) {
            ++frame;
            used = 0;
        }
        const int take = std::min(packets, kPacketsPerFrame - used);
        used += take;
        packets -= take;
    }
    return frame;
}

double FrameSchedule::Inbound(double firstMs, double lastMs, int bytes) {
    const int64_t last = in_.Place(FrameOf(firstMs), UsbPackets(bytes));
    // The packet is complete at the end of whichever frame is later, the one carrying its last USB
    // packet or the one in which its last byte arrived, hence the +1.
    return static_cast<double>(std::max(last, FrameOf(lastMs)) + 1);
}

double FrameSchedule::Outbound(double writtenMs, int bytes) {
    // A reply goes out from the frame after the one it was written in, and the host has it at the
    // end of its last frame.
    const int64_t last = out_.Place(FrameOf(writtenMs) + 1, UsbPackets(bytes));
    return static_cast<double>(last + 1);
}

FullSpeedLink::FullSpeedLink(ByteStream& line) : line_(line) {
    waitUntil = [](Clock::time_point t) { std::this_thread::sleep_until(t); };
}

double FullSpeedLink::Ms(Clock::time_point t) const {
    return std::chrono::duration<double, std::milli>(t - origin_).count();
}

FullSpeedLink::Clock::time_point FullSpeedLink::At(double ms) const {
    return origin_ + std::chrono::duration_cast<Clock::duration>(
                         std::chrono::duration<double, std::milli>(ms));
}

int FullSpeedLink::Pull(int timeoutMs) {
    uint8_t chunk[4096];
    const int n = line_.Read(chunk, sizeof chunk, timeoutMs);
    // A timeout (0) or a closed line (negative) passes straight back, and any partial packet stays
    // in pending_.
    if (n <= 0) {
        return n;
    }
    const Clock::time_point arrived = now();
    if (!started_) {
        // Frames are counted from the first byte the host sent.
        started_ = true;
        origin_ = arrived;
    }
    // Marks the arrival of the first byte of the packet now being gathered.
    if (pending_.empty()) {
        pendingFirstMs_ = Ms(arrived);
    }
    pending_.insert(pending_.end(), chunk, chunk + n);
    size_t size = PacketSize(pending_);
    // One chunk may hold several packets; each is released in order and paced on its own.
    while (size > 0 && pending_.size() >= size) {
        const int bytes = static_cast<int>(size);
        const double due = paced_.Inbound(pendingFirstMs_, Ms(arrived), bytes);
        // The ideal host sends as soon as it may (back-to-back packets share frames); the
        // ideal instrument answers the moment it has the packet.
        idealInstrumentMs_ = ideal_.Inbound(idealHostMs_, idealHostMs_, bytes);
        ++figures_.hostPackets;
        // The wait happens before the bytes become readable, so the reader blocks for the modelled
        // transfer time.
        if (Ms(now()) < due) {
            waitUntil(At(due));
        }
        ready_.insert(ready_.end(), pending_.begin(), pending_.begin() + bytes);
        pending_.erase(pending_.begin(), pending_.begin() + bytes);
        // A following packet in the same chunk counts as first arriving with this chunk.
        pendingFirstMs_ = Ms(arrived);
        size = PacketSize(pending_);
    }
    return n;
}

int FullSpeedLink::Read(uint8_t* buffer, int count, int timeoutMs) {
    // Pulls again only once every released byte has been handed out; leftover bytes are served
    // without any waiting.
    if (readyAt_ == ready_.size()) {
        ready_.clear();
        readyAt_ = 0;
        const Clock::time_point deadline =
            now() + std::chrono::milliseconds(std::max(timeoutMs, 0));
        while (ready_.empty()) {
            // A negative timeout stays negative and waits without limit; otherwise each pull gets
            // what remains of one deadline shared by all pulls.
            int left = timeoutMs;
            if (timeoutMs >= 0) {
                left = static_cast<int>(std::max<int64_t>(
                    0, std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now())
                           .count()));
            }
            const int n = Pull(left);
            if (n < 0) {
                return -1;
            }
            // Bytes that only extend pending_ keep the loop going until a whole packet is released
            // or a pull times out with nothing ready.
            if (n == 0 && ready_.empty()) {
                return 0;
            }
        }
    }
    const int n = static_cast<int>(std::min<size_t>(ready_.size() - readyAt_, count));
    std::copy_n(ready_.begin() + static_cast<std::ptrdiff_t>(readyAt_), n, buffer);
    readyAt_ += static_cast<size_t>(n);
    return n;
}

bool FullSpeedLink::Write(const uint8_t* data, int count) {
    if (!started_) {
        started_ = true;
        origin_ = now();
    }
    const double due = paced_.Outbound(Ms(now()), count);
    // The ideal host may send again only once the ideal reply has fully arrived; max keeps that
    // time from moving back.
    idealHostMs_ = std::max(idealHostMs_, ideal_.Outbound(idealInstrumentMs_, count));
    if (Ms(now()) < due) {
        waitUntil(At(due));
    }
    ++figures_.replies;
    // The modelled arrival of this reply, which Report gives as the actual time.
    lastReplyMs_ = due;
    return line_.Write(data, count);
}

FullSpeedLink::Figures FullSpeedLink::Report() const {
    Figures figures = figures_;
    figures.actualSeconds = lastReplyMs_ / 1000.0;
    figures.minimumSeconds = idealHostMs_ / 1000.0;
    return figures;
}

}  // namespace klv::sim
