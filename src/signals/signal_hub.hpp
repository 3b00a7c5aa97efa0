#pragma once
// The one place where the process takes signals.  A signal with subscribers
// is caught by a handler that only writes its number to a pipe; a dispatcher
// thread hands each one to every subscribed queue without ever blocking.  A
// signal without subscribers keeps the disposition it had.

#include <signal.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <initializer_list>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"
#include "src/signals/signal_policy.hpp"

namespace vornex {

// A queue with room for one signal number; safe to use from several threads.
class SignalQueue {
 public:
  // Blocks until a signal is there and takes it; std::nullopt once closed and
  // empty.
  std::optional<int> take();

  // Puts signo in the slot and returns true; never blocks, and drops signo
  // (false) when the slot is full or the queue is closed.
  bool offer(int signo);

  // take() that gives up after timeout; std::nullopt then too, and closed()
  // tells the two apart.
  std::optional<int> takeFor(std::chrono::milliseconds timeout);

  // Drops every later offer and wakes the waiting take() calls.
  void close();
  bool closed();

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::optional<int> slot_;
  bool closed_ = false;
};

class SignalHub {
 public:
  // The process-wide hub.  It is never destroyed, so its dispatcher thread can
  // run until the process ends.
  static SignalHub& instance();

  // Reads the dispositions the process started with, then applies the start
  // of the signal policy: SIGPIPE ignored for good, the signals passed on
  // ignored until someone subscribes.  Call it before other threads start.
  Status takeOver();

  // The dispositions takeOver found (none ignored without it).
  const StartingDispositions& starting() const noexcept { return starting_; }

  // Subscribes queue to the signals of role that the launcher takes: those
  // it was started with ignored stay ignored.
  Status subscribe(const std::shared_ptr<SignalQueue>& queue, SignalRole role);

  // Sets SIGUSR1 and SIGUSR2 to ignored, as the process wants them from
  // start-up until someone subscribes; call it before other threads start.
  Status ignoreUserSignals();

  // Sets SIGPIPE to ignored for good: a write to an output nobody reads any
  // more fails with EPIPE, which the writer reports, instead of ending the
  // process with no word and the command left running.  Call it before other
  // threads start.
  Status ignoreBrokenPipes();

  // From now on every one of signals that reaches the process is offered to
  // queue, each subscriber getting its own copy.  The first subscriber of a
  // signal makes the hub catch it, also where it was ignored.  On an error
  // (SIGKILL, SIGSTOP, not a signal) the call subscribes queue to none of them.
  Status subscribe(const std::shared_ptr<SignalQueue>& queue, std::initializer_list<int> signals);
  Status subscribe(const std::shared_ptr<SignalQueue>& queue, const std::vector<int>& signals);

  // Stops the process as signo's default action would, in the calling
  // thread, and returns once the process has been continued; signo is caught
  // again after that.  For a subscriber that has to act before the process
  // stops (put a terminal's modes back), so that the stop itself still looks
  // as usual to whoever waits for the process (a shell reports the job as
  // stopped by signo).  Only SIGTSTP, SIGTTIN and SIGTTOU.  A process group
  // without a parent outside it in its session (orphaned) is not stopped by
  // these, and the call returns at once.
  Status stopProcess(int signo);

  // Withdraws queue from all its signals.  A signal left without subscribers
  // gets back the disposition it had before its first subscription.
  void unsubscribe(const std::shared_ptr<SignalQueue>& queue);

  SignalHub(const SignalHub&) = delete;
  SignalHub& operator=(const SignalHub&) = delete;

 private:
  SignalHub() = default;

  Status startDispatcher();
  void dispatch();
  void withdraw(const std::shared_ptr<SignalQueue>& queue, int signo);

  std::mutex mutex_;
  bool started_ = false;
  UniqueFd wake_read_;
  UniqueFd wake_write_;
  std::array<std::vector<std::shared_ptr<SignalQueue>>, NSIG> subscribers_;
  std::array<struct sigaction, NSIG> saved_{};
  // Written once by takeOver before any other thread exists, then only read.
  StartingDispositions starting_{};
};

}  // namespace vornex
