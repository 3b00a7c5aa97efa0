#include "src/base/exit_deadline.hpp"

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <optional>

#include "src/base/sys.hpp"

// glibc names the field but not, in every version, the macro for it.
#ifndef sigev_notify_thread_id
#define sigev_notify_thread_id _sigev_un._tid
#endif

namespace vornex {
namespace {

// Above the real-time signals glibc keeps for itself (SIGRTMIN already
// excludes them) and clear of the low ones other libraries tend to pick.
constexpr int kSignalAboveRealTimeMinimum = 6;

int deadlineSignal() {
  return SIGRTMIN + kSignalAboveRealTimeMinimum;
}

// The status travels in the signal's value, so the handler needs no state.
void endProcess(int, siginfo_t* info, void*) {
  ::_exit(info->si_value.sival_int);
}

struct DeadlineTimer {
  std::mutex mutex;
  std::optional<timer_t> timer;
};

DeadlineTimer& deadlineTimer() {
  // Leaked on purpose: arm() may run while static destructors do.
  static DeadlineTimer* const deadline = new DeadlineTimer;
  return *deadline;
}

}  // namespace

Status ExitDeadline::arm(std::chrono::milliseconds after, int status) {
  const int signo = deadlineSignal();
  DeadlineTimer& deadline = deadlineTimer();
  std::lock_guard lock(deadline.mutex);

  struct sigaction action {};
  action.sa_sigaction = endProcess;
  action.sa_flags = SA_SIGINFO;
  sigfillset(&action.sa_mask);
  if (::sigaction(signo, &action, nullptr) != 0) {
    return sys::systemError("arm the exit deadline", errno);
  }
  sigset_t just_signo;
  sigemptyset(&just_signo);
  sigaddset(&just_signo, signo);
  if (int err = ::pthread_sigmask(SIG_UNBLOCK, &just_signo, nullptr); err != 0) {
    return sys::systemError("arm the exit deadline", err);
  }

  // To this thread: a process-directed signal could go to a thread that
  // blocks it and never run the handler.
  struct sigevent event {};
  event.sigev_notify = SIGEV_THREAD_ID;
  event.sigev_signo = signo;
  event.sigev_value.sival_int = status;
  event.sigev_notify_thread_id = ::gettid();
  timer_t timer;
  if (::timer_create(CLOCK_MONOTONIC, &event, &timer) != 0) {
    return sys::systemError("arm the exit deadline", errno);
  }
  // A zero time would disarm the timer instead of firing it at once.
  long long after_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(after).count();
  if (after_ns <= 0) after_ns = 1;
  struct itimerspec when {};
  when.it_value.tv_sec = static_cast<time_t>(after_ns / 1'000'000'000);
  when.it_value.tv_nsec = static_cast<long>(after_ns % 1'000'000'000);
  if (::timer_settime(timer, 0, &when, nullptr) != 0) {
    int err = errno;
    ::timer_delete(timer);
    return sys::systemError("arm the exit deadline", err);
  }
  // The new deadline runs before the old one goes, so the bound never lapses.
  if (deadline.timer) ::timer_delete(*deadline.timer);
  deadline.timer = timer;
  return Status::success();
}

}  // namespace vornex
