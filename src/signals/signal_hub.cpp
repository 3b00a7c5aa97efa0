#include "src/signals/signal_hub.hpp"

#include <fcntl.h>
#include <pthread.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <string>
#include <system_error>
#include <thread>

#include "src/base/sys.hpp"

namespace vornex {

namespace {

// The handler's only state: the write end of the hub's pipe.
std::atomic<int> wake_fd{-1};
static_assert(std::atomic<int>::is_always_lock_free, "the signal handler needs a lock-free load");

// Runs in whatever thread the signal interrupts, so it does one
// async-signal-safe thing.  The pipe does not block: should the dispatcher be
// tens of thousands of signals behind, this one is dropped rather than stall
// the interrupted thread.
void catchSignal(int signo) {
  int savedErrno = errno;
  unsigned char number = static_cast<unsigned char>(signo);
  ssize_t ignored = ::write(wake_fd.load(std::memory_order_acquire), &number, 1);
  (void)ignored;
  errno = savedErrno;
}

std::string signalName(int signo) {
  return "signal " + std::to_string(signo);
}

}  // namespace

std::optional<int> SignalQueue::take() {
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return slot_.has_value() || closed_; });
  return std::exchange(slot_, std::nullopt);
}

bool SignalQueue::offer(int signo) {
  {
    std::lock_guard lock(mutex_);
    if (closed_ || slot_.has_value()) return false;
    slot_ = signo;
  }
  changed_.notify_one();
  return true;
}

std::optional<int> SignalQueue::takeFor(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mutex_);
  changed_.wait_for(lock, timeout, [&] { return slot_.has_value() || closed_; });
  return std::exchange(slot_, std::nullopt);
}

bool SignalQueue::closed() {
  std::lock_guard lock(mutex_);
  return closed_;
}

void SignalQueue::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
  }
  changed_.notify_all();
}

SignalHub& SignalHub::instance() {
  // Leaked on purpose: the dispatcher thread is never joined and may still
  // use the hub while static destructors run at exit.
  static SignalHub* const hub = new SignalHub;
  return *hub;
}

Status SignalHub::ignoreUserSignals() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  std::lock_guard lock(mutex_);
  for (int signo : {SIGUSR1, SIGUSR2}) {
    if (!subscribers_[signo].empty()) {
      // Caught for now; ignored again once the last subscriber withdraws.
      saved_[signo] = ignore;
      continue;
    }
    if (::sigaction(signo, &ignore, nullptr) != 0) {
      return sys::systemError("ignore " + signalName(signo), errno);
    }
  }
  return Status::success();
}

Status SignalHub::ignoreBrokenPipes() {
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  std::lock_guard lock(mutex_);
  if (::sigaction(SIGPIPE, &ignore, nullptr) != 0) {
    return sys::systemError("ignore " + signalName(SIGPIPE), errno);
  }
  return Status::success();
}

Status SignalHub::takeOver() {
  starting_ = StartingDispositions::read();
  if (Status ignored = ignoreBrokenPipes(); !ignored) return ignored;
  return ignoreUserSignals();
}

Status SignalHub::subscribe(const std::shared_ptr<SignalQueue>& queue, SignalRole role) {
  return subscribe(queue, starting_.taken(role));
}

Status SignalHub::subscribe(const std::shared_ptr<SignalQueue>& queue,
                            std::initializer_list<int> signals) {
  return subscribe(queue, std::vector<int>(signals));
}

Status SignalHub::subscribe(const std::shared_ptr<SignalQueue>& queue,
                            const std::vector<int>& signals) {
  if (!queue) return Error("subscribe to signals: no queue");
  std::lock_guard lock(mutex_);
  for (int signo : signals) {
    if (signo <= 0 || signo >= NSIG || signo == SIGKILL || signo == SIGSTOP) {
      return sys::systemError("subscribe to " + signalName(signo), EINVAL);
    }
  }
  if (Status started = startDispatcher(); !started) return started;

  struct sigaction catching {};
  catching.sa_handler = catchSignal;
  sigemptyset(&catching.sa_mask);
  // Threads blocked in read() or write() when a signal lands carry on.
  catching.sa_flags = SA_RESTART;

  std::vector<int> added;
  for (int signo : signals) {
    auto& list = subscribers_[signo];
    if (std::find(list.begin(), list.end(), queue) != list.end()) continue;
    if (list.empty() && ::sigaction(signo, &catching, &saved_[signo]) != 0) {
      int errnum = errno;
      for (int undo : added) withdraw(queue, undo);
      return sys::systemError("subscribe to " + signalName(signo), errnum);
    }
    list.push_back(queue);
    added.push_back(signo);
  }
  return Status::success();
}

Status SignalHub::stopProcess(int signo) {
  if (signo != SIGTSTP && signo != SIGTTIN && signo != SIGTTOU) {
    return sys::systemError("stop with " + signalName(signo), EINVAL);
  }
  // Held throughout, so no subscription or withdrawal changes the
  // disposition in between; the dispatcher waits (the process is stopped
  // anyway, and nothing here waits for the dispatcher).
  std::lock_guard lock(mutex_);
  struct sigaction default_action {};
  default_action.sa_handler = SIG_DFL;
  sigemptyset(&default_action.sa_mask);
  struct sigaction previous {};
  if (::sigaction(signo, &default_action, &previous) != 0) {
    return sys::systemError("stop with " + signalName(signo), errno);
  }
  sigset_t just_signo;
  sigset_t mask;
  sigemptyset(&just_signo);
  sigaddset(&just_signo, signo);
  pthread_sigmask(SIG_UNBLOCK, &just_signo, &mask);
  // Sent to this thread, which does not block it: the kernel takes it on the
  // way out of this call, before any other thread could see it after the
  // catching handler is back, and stops every thread of the process.  The
  // call returns once a SIGCONT has continued the process.
  int sent = static_cast<int>(::syscall(SYS_tgkill, ::getpid(), ::gettid(), signo));
  int err = errno;
  pthread_sigmask(SIG_SETMASK, &mask, nullptr);
  ::sigaction(signo, &previous, nullptr);
  if (sent != 0) return sys::systemError("stop with " + signalName(signo), err);
  return Status::success();
}

void SignalHub::unsubscribe(const std::shared_ptr<SignalQueue>& queue) {
  std::lock_guard lock(mutex_);
  for (int signo = 1; signo < NSIG; ++signo) withdraw(queue, signo);
}

// Called with mutex_ held.
void SignalHub::withdraw(const std::shared_ptr<SignalQueue>& queue, int signo) {
  auto& list = subscribers_[signo];
  auto found = std::find(list.begin(), list.end(), queue);
  if (found == list.end()) return;
  list.erase(found);
  // A signal already in the pipe finds no subscriber and is dropped.  The
  // saved disposition was accepted by sigaction once, so putting it back
  // cannot fail.
  if (list.empty()) ::sigaction(signo, &saved_[signo], nullptr);
}

// Called with mutex_ held.
Status SignalHub::startDispatcher() {
  if (started_) return Status::success();
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return sys::systemError("create signal pipe", errno);
  UniqueFd readEnd(fds[0]);
  UniqueFd writeEnd(fds[1]);
  if (::fcntl(writeEnd.get(), F_SETFL, O_NONBLOCK) != 0) {
    return sys::systemError("create signal pipe", errno);
  }

  // The dispatcher starts with every signal blocked, so the handler always
  // runs in some other thread and its pipe reads are never interrupted.
  sigset_t all;
  sigset_t previous;
  sigfillset(&all);
  pthread_sigmask(SIG_SETMASK, &all, &previous);
  wake_read_ = std::move(readEnd);
  try {
    std::thread(&SignalHub::dispatch, this).detach();
  } catch (const std::system_error& error) {
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    wake_read_.reset();
    return sys::systemError("start signal dispatcher", error.code().value());
  }
  pthread_sigmask(SIG_SETMASK, &previous, nullptr);
  wake_write_ = std::move(writeEnd);
  wake_fd.store(wake_write_.get(), std::memory_order_release);
  started_ = true;
  return Status::success();
}

void SignalHub::dispatch() {
  int readFd = wake_read_.get();
  unsigned char numbers[64];
  for (;;) {
    ssize_t count = sys::readSome(readFd, numbers, sizeof numbers);
    // The write end is never closed and the read end is blocking: nothing
    // but a broken process ends this loop.
    if (count <= 0) return;
    std::lock_guard lock(mutex_);
    for (ssize_t i = 0; i < count; ++i) {
      if (numbers[i] >= NSIG) continue;
      for (const auto& queue : subscribers_[numbers[i]]) queue->offer(numbers[i]);
    }
  }
}

}  // namespace vornex
