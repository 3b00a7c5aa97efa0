#pragma once
// What the run's helper threads hand back to the loop: each result arrives as
// a call the loop makes on its own thread, so the loop's state is only ever
// touched by the loop.  The loop polls fd() and runs what takeAll() gives.

#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"

namespace vornex::run {

class Mailbox {
 public:
  static Result<std::unique_ptr<Mailbox>> open();

  // Any thread: queues done for the loop and wakes it.  Never blocks beyond
  // the queue's lock.
  void post(std::function<void()> done);

  // Readable while something waits.
  int fd() const noexcept { return wake_.get(); }

  // The loop: everything posted so far, in order; clears the wake-up.
  std::deque<std::function<void()>> takeAll();

 private:
  explicit Mailbox(UniqueFd wake) : wake_(std::move(wake)) {}

  UniqueFd wake_;  // eventfd
  std::mutex mutex_;
  std::deque<std::function<void()>> posted_;
};

}  // namespace vornex::run
