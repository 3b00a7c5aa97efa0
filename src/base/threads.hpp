#pragma once
// Helper threads that never take a signal: the run's signals are read by the
// main thread's loop, and a process-directed signal reaches that loop only
// while every other thread blocks it.

#include <functional>
#include <thread>

#include "src/base/result.hpp"

namespace vornex::sys {

// Starts body on a new thread with every signal blocked; the caller's mask
// is unchanged afterwards.  A thread the system refuses (EAGAIN under a pids
// or process limit) is an Error, never an exception.
Result<std::thread> startQuietThread(std::function<void()> body);

}  // namespace vornex::sys
