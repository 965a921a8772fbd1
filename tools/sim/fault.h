#pragma once
// A fault the simulated instrument injects on demand: where it strikes and what it does.

#include <cstddef>

namespace klv::sim {

// Where a fault strikes. Index counts from 0: the version entry K, or the chunk K of
// an image. On the other steps it counts the times the step is reached, so that a
// fault can spare the first connection and strike a later one.
enum class FaultStep {
    Sync,
    Size,
    Identify,
    VersionAck,
    VersionEntry,
    ListEnd,
    Image2Start,
    Image2Chunk,
    Image2End,
    Image1Start,
    Image1Chunk,
    Image1End,
    Finish,
};

inline constexpr size_t kFaultStepCount = static_cast<size_t>(FaultStep::Finish) + 1;

// Each fault strikes once, in place of the instrument's reply at its step.
enum class FaultKind {
    NoReply,          // the request is swallowed
    MalformedHeader,  // a header that is not in the packet table
    UnexpectedReply,  // a well-formed packet other than the one expected: 03 02 02 00 00 00
    // The right packet with a wrong payload: a non-zero sync byte, packet size 4, the
    // identify protocol field 01 02, a version entry with a 2-byte payload and no text,
    // and a payload FF FF on the list end and on acknowledgements (content the host
    // must ignore).
    ChangedPayload,
    DeviceGone,  // the instrument disappears at this step
    Delay,       // the right reply, delayed by delayMs
};

struct Fault {
    FaultStep step = FaultStep::Sync;
    int index = 0;
    FaultKind kind = FaultKind::NoReply;
    int delayMs = 0;
};

}  // namespace klv::sim
