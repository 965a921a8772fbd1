/*
 * Decides, under one mutex, what each interrupt does given the stage the update last set. Once a
 * stop is recorded, later interrupts return None, and StopRequested and StopExitStatus report it
 * to the thread running the update.
 */
#include "tools/core/interrupt_state.h"

#include "tools/core/exit_status.h"

namespace klv::tools {

void InterruptState::SetStage(UpdateStage next) {
    const std::lock_guard<std::mutex> lock(mutex);
    stage = next;
    // A new stage starts with no pending warning, so a Ctrl-C from an earlier stage never counts
    // as the first of a pair.
    warned = false;
}

UpdateStage InterruptState::Stage() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return stage;
}

InterruptAction InterruptState::OnInterrupt(InterruptKind kind, Clock::time_point now) {
    const std::lock_guard<std::mutex> lock(mutex);
    if (stopRequested || stage == UpdateStage::Over) {
        return InterruptAction::None;
    }
    const auto stop = [&] {
        stopRequested = true;
        stopStatus = kind == InterruptKind::Interrupt ? kExitSigInt : kExitSigTerm;
        return InterruptAction::Stop;
    };
    switch (stage) {
        case UpdateStage::Before:
            return stop();
        case UpdateStage::Transfer:
            // E.g. warned at 10.0 s, a second Ctrl-C at 12.5 s is within the 3000 ms window and
            // stops; one at 14.0 s warns again and restarts the window.
            if (kind == InterruptKind::Terminate || (warned && now - warnedAt <= kRepeatWindow)) {
                return stop();
            }
            warned = true;
            warnedAt = now;
            return InterruptAction::WarnTransfer;
        case UpdateStage::Finishing:
            return InterruptAction::WarnFinishing;
        case UpdateStage::Over:
            break;
    }
    return InterruptAction::None;
}

bool InterruptState::StopRequested() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return stopRequested;
}

int InterruptState::StopExitStatus() const {
    const std::lock_guard<std::mutex> lock(mutex);
    return stopStatus;
}

}  // namespace klv::tools
