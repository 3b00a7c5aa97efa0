#include "src/signals/signal_reader.hpp"

#include <string.h>
#include <sys/signalfd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "src/base/sys.hpp"

namespace vornex {
namespace {

constexpr SignalRole kReadRoles[] = {SignalRole::pass_on, SignalRole::end_run,
                                     SignalRole::window_change, SignalRole::job_stop,
                                     SignalRole::job_continue};

std::string signalName(int signo) {
  const char* abbreviation = ::sigabbrev_np(signo);
  return abbreviation != nullptr ? std::string("SIG") + abbreviation
                                 : "signal " + std::to_string(signo);
}

struct sigaction actionOf(void (*handler)(int)) {
  struct sigaction action {};
  action.sa_handler = handler;
  sigemptyset(&action.sa_mask);
  return action;
}

}  // namespace

Result<SignalReader> SignalReader::open(const StartingDispositions& starting) {
  SignalReader reader;
  sigemptyset(&reader.read_);
  for (SignalRole role : kReadRoles) {
    for (int signo : starting.taken(role)) sigaddset(&reader.read_, signo);
  }

  // Blocked first, so no signal finds the default action in between and ends
  // the process before the loop could read it.  From here on the destructor
  // puts back what has been changed.
  if (int err = ::pthread_sigmask(SIG_BLOCK, &reader.read_, &reader.previous_mask_); err != 0) {
    return sys::systemError("block signals", err);
  }
  reader.active_ = true;

  reader.fd_ = UniqueFd(::signalfd(-1, &reader.read_, SFD_CLOEXEC | SFD_NONBLOCK));
  if (!reader.fd_.valid()) return sys::systemError("create signalfd", errno);

  // A process-directed signal goes to the signalfd only while no thread could
  // take it: blocked everywhere and not caught by a handler left from before.
  // The default action also keeps job-control stops from acting while
  // blocked; they wait in the queue like any other.
  const struct sigaction default_action = actionOf(SIG_DFL);
  for (int signo = 1; signo < NSIG; ++signo) {
    if (sigismember(&reader.read_, signo) != 1) continue;
    SavedDisposition saved{signo, {}};
    if (::sigaction(signo, &default_action, &saved.action) != 0) {
      return sys::systemError("reset " + signalName(signo), errno);
    }
    reader.saved_.push_back(saved);
  }
  const struct sigaction ignore_action = actionOf(SIG_IGN);
  for (const SignalRule& rule : signalPolicy()) {
    if (rule.role != SignalRole::ignore) continue;
    if (::sigaction(rule.signo, &ignore_action, nullptr) != 0) {
      return sys::systemError("ignore " + signalName(rule.signo), errno);
    }
  }

  // Exactly the signals read stay blocked.  One the parent left blocked but
  // not read (a fault, a real-time signal) acts as usual again; one ignored
  // at start is left out as well, since a blocked signal is queued even when
  // ignored.
  if (int err = ::pthread_sigmask(SIG_SETMASK, &reader.read_, nullptr); err != 0) {
    return sys::systemError("block signals", err);
  }
  return reader;
}

std::optional<int> SignalReader::next() {
  struct signalfd_siginfo info {};
  ssize_t count = sys::readSome(fd_.get(), &info, sizeof info);
  // EAGAIN: nothing pending.  The kernel hands out whole records only.
  if (count != static_cast<ssize_t>(sizeof info)) return std::nullopt;
  return static_cast<int>(info.ssi_signo);
}

Status SignalReader::stopProcess(int signo) {
  if (signo != SIGTSTP && signo != SIGTTIN && signo != SIGTTOU) {
    return sys::systemError("stop with " + signalName(signo), EINVAL);
  }
  // Ignored at start: its default action never applies to this process.
  if (sigismember(&read_, signo) != 1) return Status::success();

  // Sent while still blocked, so it waits in this thread's own queue; the
  // unblocking below then takes that one first and stops every thread of the
  // process.  A copy sent to the process meanwhile is dropped by the SIGCONT
  // that continues it, so the process stops once.  Sending after unblocking
  // could stop it twice: a pending process-wide copy first, then ours.
  if (::syscall(SYS_tgkill, ::getpid(), ::gettid(), signo) != 0) {
    return sys::systemError("stop with " + signalName(signo), errno);
  }
  sigset_t just_signo;
  sigemptyset(&just_signo);
  sigaddset(&just_signo, signo);
  // Returns once continued, or at once where an orphaned process group
  // discards the stop.
  ::pthread_sigmask(SIG_UNBLOCK, &just_signo, nullptr);
  ::pthread_sigmask(SIG_BLOCK, &just_signo, nullptr);
  return Status::success();
}

SignalReader::~SignalReader() {
  restore();
}

SignalReader::SignalReader(SignalReader&& other) noexcept
    : fd_(std::move(other.fd_)),
      read_(other.read_),
      previous_mask_(other.previous_mask_),
      saved_(std::move(other.saved_)),
      active_(std::exchange(other.active_, false)) {}

SignalReader& SignalReader::operator=(SignalReader&& other) noexcept {
  if (this != &other) {
    restore();
    fd_ = std::move(other.fd_);
    read_ = other.read_;
    previous_mask_ = other.previous_mask_;
    saved_ = std::move(other.saved_);
    active_ = std::exchange(other.active_, false);
  }
  return *this;
}

void SignalReader::restore() noexcept {
  if (!active_) return;
  active_ = false;
  // Dispositions first: a signal still pending meets the one it had before
  // when the mask lets it through, never the default set here.
  for (const SavedDisposition& saved : saved_) ::sigaction(saved.signo, &saved.action, nullptr);
  saved_.clear();
  ::pthread_sigmask(SIG_SETMASK, &previous_mask_, nullptr);
  fd_.reset();
}

void takeStartUpSignals(const StartingDispositions& starting) {
  sigset_t unblocked;
  sigemptyset(&unblocked);
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  sigemptyset(&ignore.sa_mask);
  for (const SignalRule& rule : signalPolicy()) {
    if (starting.ignored(rule.signo)) continue;
    sigaddset(&unblocked, rule.signo);
    if (rule.role == SignalRole::ignore || rule.role == SignalRole::pass_on) {
      ::sigaction(rule.signo, &ignore, nullptr);
    }
  }
  ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
}

}  // namespace vornex
