#include "src/base/threads.hpp"

#include <signal.h>

#include <system_error>
#include <utility>

#include "src/base/sys.hpp"

namespace vornex::sys {
namespace {

// Every signal blocked in the calling thread for the length of a scope.
class AllSignalsBlocked {
 public:
  AllSignalsBlocked() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous_);
  }
  ~AllSignalsBlocked() { ::pthread_sigmask(SIG_SETMASK, &previous_, nullptr); }
  AllSignalsBlocked(const AllSignalsBlocked&) = delete;
  AllSignalsBlocked& operator=(const AllSignalsBlocked&) = delete;

 private:
  sigset_t previous_;
};

}  // namespace

Result<std::thread> startQuietThread(std::function<void()> body) {
  // The new thread inherits its creator's mask; blocking inside the body
  // instead would leave a moment in which a signal could land on it.
  AllSignalsBlocked blocked;
  try {
    return std::thread(std::move(body));
  } catch (const std::system_error& error) {
    return systemError("cannot start a thread", error.code().value());
  }
}

}  // namespace vornex::sys
