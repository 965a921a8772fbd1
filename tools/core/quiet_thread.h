#pragma once
// A thread that never takes the operator's signals: a thread started before klvflash
// watches Ctrl-C (InterruptSource) would otherwise be the one a signal goes to, and the
// signal would end the process at once instead of being told to the station. One file per
// OS (on Windows, console control events come on a thread of their own anyway).

#include <functional>
#include <thread>

namespace klv::tools {

std::thread StartQuietThread(std::function<void()> work);

// While it exists, threads that this thread starts (through a library, say) inherit a mask
// that leaves the operator's signals to InterruptSource, as StartQuietThread's do.
class QuietThreads {
  public:
    QuietThreads();
    ~QuietThreads();
    QuietThreads(const QuietThreads&) = delete;
    QuietThreads& operator=(const QuietThreads&) = delete;

  private:
    unsigned char previous_[256];  // the mask to restore (a sigset_t where there is one)
};

}  // namespace klv::tools
