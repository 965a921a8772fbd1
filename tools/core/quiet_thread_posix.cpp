/*
 * Blocks SIGINT, SIGTERM and SIGHUP in the calling thread while a QuietThreads lives, so threads
 * created meanwhile start with them blocked. StartQuietThread wraps one thread creation in this,
 * and the destructor restores the mask saved in previous_.
 */
#include <pthread.h>
#include <signal.h>

#include <cstring>

#include "tools/core/quiet_thread.h"

namespace klv::tools {

namespace {

sigset_t OperatorSignals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

static_assert(sizeof(sigset_t) <= 256, "QuietThreads keeps a sigset_t");

std::thread StartQuietThread(std::function<void()> work) {
    const QuietThreads quiet;
    return std::thread(std::move(work));
}

QuietThreads::QuietThreads() {
    const sigset_t block = OperatorSignals();
    sigset_t previous;
    pthread_sigmask(SIG_BLOCK, &block, &previous);
    // previous_ is raw storage that the static_assert ensures is large enough for a sigset_t.
    std::memcpy(previous_, &previous, sizeof previous);
}

QuietThreads::~QuietThreads() {
    sigset_t previous;
    std::memcpy(&previous, previous_, sizeof previous);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

}  // namespace klv::tools
