/*
 * On Windows no mask is set: StartQuietThread starts a plain thread and QuietThreads does nothing.
 */
#include "tools/core/quiet_thread.h"

namespace klv::tools {

std::thread StartQuietThread(std::function<void()> work) {
    return std::thread(std::move(work));
}

QuietThreads::QuietThreads() : previous_{} {}

QuietThreads::~QuietThreads() = default;

}  // namespace klv::tools
