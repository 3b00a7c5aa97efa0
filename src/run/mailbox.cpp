/*
 * Queues calls from other threads and wakes their reader through a non-blocking eventfd.
 */
#include "src/run/mailbox.hpp"

#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "src/base/sys.hpp"

namespace vornex::run {

Result<std::unique_ptr<Mailbox>> Mailbox::open() {
  UniqueFd wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (!wake.valid()) return sys::systemError("eventfd", errno);
  return std::unique_ptr<Mailbox>(new Mailbox(std::move(wake)));
}

void Mailbox::post(std::function<void()> done) {
  {
    std::lock_guard lock(mutex_);
    // Queued before the eventfd is written, so a loop woken by that write finds the call.
    posted_.push_back(std::move(done));
  }
  std::uint64_t one = 1;
  // The counter cannot overflow in practice; EAGAIN would only mean it is
  // already readable.
  [[maybe_unused]] auto written = ::write(wake_.get(), &one, sizeof one);
}

std::deque<std::function<void()>> Mailbox::takeAll() {
  std::uint64_t count = 0;
  // Cleared before the queue is taken: a call posted in between costs at worst an empty wake-up,
  // while the reverse order could leave it waiting unnoticed.
  [[maybe_unused]] auto got = ::read(wake_.get(), &count, sizeof count);
  std::lock_guard lock(mutex_);
  return std::exchange(posted_, {});
}

}  // namespace vornex::run
