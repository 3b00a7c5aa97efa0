/*
 * Lets threads wait, up to a deadline, for a relay that reports through expect, begin and finish
 * under one mutex; finished_ is never reset, so a wait that starts after finish returns at once.
 */
#include "src/helper/termination.hpp"

namespace vornex {

TerminationForward& TerminationForward::instance() {
  // Leaked on purpose: detached threads may use it until the process exits.
  static TerminationForward* forward = new TerminationForward;
  return *forward;
}

void TerminationForward::expect() {
  std::lock_guard lock(mutex_);
  expected_ = true;
}

void TerminationForward::begin(std::chrono::steady_clock::time_point deadline) {
  std::lock_guard lock(mutex_);
  begun_ = deadline;
}

void TerminationForward::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void TerminationForward::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return !expected_ || finished_; });
}

int TerminationForward::exitStatus(int command_status) {
  std::optional<std::chrono::steady_clock::time_point> deadline;
  {
    // The lock must end with this block: waitUntil takes the same non-recursive mutex and would
    // deadlock.
    std::lock_guard lock(mutex_);
    deadline = begun_;
  }
  // Without begin, a status of 0 stays 0; after it, 143 becomes 1, even when the wait times out.
  if (!deadline) return command_status;
  waitUntil(*deadline);
  return 1;
}

}  // namespace vornex
