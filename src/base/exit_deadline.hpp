#pragma once
// A bound on the end of a run: once armed, a process that still exists when
// the time is up puts the console back, sends the record's kept end line
// (last_words) and ends with _exit(status), even while its thread is blocked
// in write(2) to a stalled pipe or terminal.
//
// The interval timer (setitimer, ITIMER_REAL) sends SIGALRM, a standard
// signal the kernel delivers even when the user has no queued-signal slot to
// spare (a POSIX timer needs one).  Only the arming thread unblocks SIGALRM,
// so the handler runs there; it acts only once the monotonic clock has passed
// the deadline it stored, so an ALRM that another process sends, or queues
// with a value, neither ends the process early nor chooses its status.  The
// timer and the handler are process-wide state, so the class is all static.

#include <chrono>

#include "src/base/result.hpp"

namespace vornex {

class ExitDeadline {
 public:
  // Ends the process with status once after has passed.  Arming again moves
  // the deadline (and takes the new status).  Arm from the thread that lives
  // until the end (main): the signal is unblocked there alone.
  static Status arm(std::chrono::milliseconds after, int status);
};

}  // namespace vornex
