#pragma once
// A bound on the end of a run: once armed, a process that still exists when
// the time is up ends with _exit(status), even while its thread is blocked in
// write(2) to a stalled pipe or terminal.  A POSIX timer on the monotonic
// clock sends a real-time signal to the arming thread, whose handler only
// calls _exit; the timer is process-wide state, so the class is all static.

#include <chrono>

#include "src/base/result.hpp"

namespace vornex {

class ExitDeadline {
 public:
  // Ends the process with status once after has passed.  Arming again moves
  // the deadline (and takes the new status).  The signal is unblocked in the
  // calling thread and sent to it alone: arm from the thread that lives until
  // the end (main).
  static Status arm(std::chrono::milliseconds after, int status);
};

}  // namespace vornex
