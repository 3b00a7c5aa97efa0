#pragma once
// The forwarding of the first termination signal, shared between the task
// that forwards it and the raw-mode interrupt handler: both take a SIGINT,
// and the handler must not end the process before the command has had it.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace vornex {

class TerminationForward {
 public:
  // The process-wide one; never destroyed.
  static TerminationForward& instance();

  // A relay has subscribed and will forward the first termination signal.
  void expect();
  // The relay has taken a termination signal; its forward must be over by
  // deadline.
  void begin(std::chrono::steady_clock::time_point deadline);
  // The forward is over: done, or given up at its time limit.
  void finish();
  // Waits until the forward is over, at most until deadline; returns at once
  // when no relay forwards.
  void waitUntil(std::chrono::steady_clock::time_point deadline);
  // The status to end with once the command's own is known.  After a
  // termination signal was taken it is 1, whatever the signal did to the
  // command: a forwarded SIGTERM ends the command, and the main sequence may
  // read its 143 before the relay gets to exit.  The forward is given its time
  // first.
  int exitStatus(int command_status);

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool expected_ = false;
  bool finished_ = false;
  std::optional<std::chrono::steady_clock::time_point> begun_;
};

// How long the forward of a termination signal may take before the launcher
// ends without it: the engine may not answer the exec inspection at all, and
// the launcher must be gone within 2 seconds of the signal whatever it does.
inline constexpr std::chrono::milliseconds kTerminationForwardPatience{1500};

}  // namespace vornex
