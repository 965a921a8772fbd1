#pragma once
// A thread that never takes the operator's signals: a thread started before klvflash
// watches Ctrl-C (InterruptSource) would otherwise be the one a signal goes to, and the
// signal would end the process at once instead of being told to the station. One file per
// OS (on Windows, console control events come on a thread of their own anyway).

#include <functional>
#include <thread>

namespace klv::tools {

std::thread StartQuietThread(std::function<void()> work);

}  // namespace klv::tools
