#include "src/base/exit_deadline.hpp"

#include <signal.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include "src/base/last_words.hpp"
#include "src/base/sys.hpp"

namespace vornex {
namespace {

constexpr long long kNoDeadline = -1;

// Read by the handler: lock-free atomics are async-signal-safe.
std::atomic<long long> g_deadline_ns{kNoDeadline};
std::atomic<int> g_status{1};

long long monotonicNanoseconds() noexcept {
  struct timespec now {};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<long long>(now.tv_sec) * 1'000'000'000LL + now.tv_nsec;
}

bool setTimer(long long after_ns) noexcept {
  struct itimerval when {};
  when.it_value.tv_sec = static_cast<time_t>(after_ns / 1'000'000'000);
  when.it_value.tv_usec = static_cast<suseconds_t>(after_ns % 1'000'000'000 / 1000);
  // A zero time would disarm the timer instead of firing it at once.
  if (when.it_value.tv_sec == 0 && when.it_value.tv_usec == 0) when.it_value.tv_usec = 1;
  return ::setitimer(ITIMER_REAL, &when, nullptr) == 0;
}

void endWhenDue(int) {
  const int saved_errno = errno;
  const long long deadline = g_deadline_ns.load();
  if (deadline == kNoDeadline) {
    errno = saved_errno;
    return;
  }
  const long long now = monotonicNanoseconds();
  if (now < deadline) {
    // Early: another sender's ALRM, or the timer a little ahead of the
    // monotonic clock.  The timer is set again for what is left.
    setTimer(deadline - now);
    errno = saved_errno;
    return;
  }
  last_words::say();
  ::_exit(g_status.load());
}

}  // namespace

Status ExitDeadline::arm(std::chrono::milliseconds after, int status) {
  long long after_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  if (after_ns < 0) after_ns = 0;
  g_status.store(status);
  g_deadline_ns.store(monotonicNanoseconds() + after_ns);

  struct sigaction action {};
  action.sa_handler = endWhenDue;
  // No SA_RESTART: an interrupted call returns EINTR, which every call of the
  // launcher's retries.  A sanitizer's runtime runs the handler only once
  // the interrupted call has returned, which a restarted write to a stalled
  // reader never does.
  sigfillset(&action.sa_mask);
  if (::sigaction(SIGALRM, &action, nullptr) != 0) {
    return sys::systemError("arm the exit deadline", errno);
  }
  if (!setTimer(after_ns)) return sys::systemError("arm the exit deadline", errno);
  sigset_t alarm;
  sigemptyset(&alarm);
  sigaddset(&alarm, SIGALRM);
  if (int err = ::pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr); err != 0) {
    return sys::systemError("arm the exit deadline", err);
  }
  return Status::success();
}

}  // namespace vornex
