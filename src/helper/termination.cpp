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

void TerminationForward::finish() {
  std::lock_guard lock(mutex_);
  finished_ = true;
  changed_.notify_all();
}

void TerminationForward::waitUntil(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  changed_.wait_until(lock, deadline, [&] { return !expected_ || finished_; });
}

}  // namespace vornex
