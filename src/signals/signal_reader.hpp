#pragma once
// The run's signals, read by one loop.  The signals of the roles pass_on,
// end_run, window_change, job_stop and job_continue that were not ignored at
// start are blocked in the calling (main) thread and read from a signalfd;
// the ignore-role signals are set to ignored.  Every other thread must block
// every signal (sys::startQuietThread), or a signal read here could be
// delivered to it instead.

#include <signal.h>

#include <optional>
#include <utility>
#include <vector>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"
#include "src/signals/signal_policy.hpp"

namespace vornex {

// Until the run takes its signals: a termination signal ends the launcher as
// it would any program (nothing runs yet, the console is as it was), even one
// its parent blocked and forgot to unblock; the signals passed on to a
// command that does not exist yet are dropped; a broken pipe or a file too
// large is an error of the write, never the end of the process.  Ignored at
// start stays ignored.  Call it before any thread starts; threads started
// before the run block every signal.
void takeStartUpSignals(const StartingDispositions& starting);

class SignalReader {
 public:
  // Sets the calling thread's mask to exactly the signals read (a signal the
  // parent left blocked that is not read is unblocked, so it acts as usual),
  // gives the read ones their default action, and ignores the ignore-role
  // ones.  Call it before any other thread starts.
  static Result<SignalReader> open(const StartingDispositions& starting);

  int fd() const noexcept { return fd_.get(); }  // poll it for POLLIN

  // One pending signal number; never blocks.
  std::optional<int> next();

  // Stops the process as signo's default action would (SIGTSTP, SIGTTIN,
  // SIGTTOU), in the calling thread, and returns once it has been continued;
  // signo is read through the signalfd again afterwards.  Whoever waits for
  // the process sees it stopped by signo.  An orphaned process group is not
  // stopped by these, and the call then returns at once.
  Status stopProcess(int signo);

  // Puts back the dispositions of the signals read and then the mask as it
  // was at open(); a signal still pending then acts by that disposition.  The
  // ignore-role signals stay ignored.  Destroy it in the thread that opened it.
  ~SignalReader();
  SignalReader(SignalReader&& other) noexcept;
  SignalReader& operator=(SignalReader&& other) noexcept;
  SignalReader(const SignalReader&) = delete;
  SignalReader& operator=(const SignalReader&) = delete;

 private:
  struct SavedDisposition {
    int signo;
    struct sigaction action;
  };

  SignalReader() = default;
  void restore() noexcept;

  UniqueFd fd_;
  sigset_t read_{};
  sigset_t previous_mask_{};
  std::vector<SavedDisposition> saved_;
  bool active_ = false;  // the mask and dispositions are ours to put back
};

}  // namespace vornex
