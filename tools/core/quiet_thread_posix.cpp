#include <pthread.h>
#include <signal.h>

#include "tools/core/quiet_thread.h"

namespace klv::tools {

std::thread StartQuietThread(std::function<void()> work) {
    sigset_t block;
    sigset_t previous;
    sigemptyset(&block);
    sigaddset(&block, SIGINT);
    sigaddset(&block, SIGTERM);
    sigaddset(&block, SIGHUP);
    // The new thread inherits the mask; this one gets its own back.
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    std::thread thread(std::move(work));
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return thread;
}

}  // namespace klv::tools
