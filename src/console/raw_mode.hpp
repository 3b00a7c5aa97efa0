#pragma once
// Raw mode: the console's state while a TTY run has it, the one way in and
// the one way back out.  Every change of the console's modes goes through a
// ConsoleStream, under one lock, so a task that switches it raw again after a
// stop never undoes the final restore.

#include <termios.h>

#include <mutex>
#include <optional>

#include "src/base/result.hpp"

namespace vornex::console {

struct Console;

// Standard input or output: its descriptor, whether it is a terminal (fixed
// when the console is taken), and raw mode's state: the attributes it found, the
// raw ones it set, and whether the run has put the console back for good.
class ConsoleStream {
 public:
  ConsoleStream(int fd, bool terminal) noexcept : fd_(fd), terminal_(terminal) {}

  int fd() const noexcept { return fd_; }
  bool isTerminal() const noexcept { return terminal_; }

  // Remembers saved (the modes to go back to) and raw, then switches the
  // console to raw.  With err_on_console, log lines on standard error end
  // with CR LF while the console is raw (raw output turns no LF into CR LF).
  // With wait_for_foreground (the job is in the terminal's background, whose
  // modes belong to the foreground job) nothing is switched yet: the console
  // counts as suspended, as after a stop, until resumeRawMode.  On failure
  // nothing is remembered and the reason is returned.
  Status enterRawMode(const struct termios& saved, const struct termios& raw, bool err_on_console,
                      bool wait_for_foreground = false) const;

  enum class Restore { for_now, for_good };
  // Puts the saved attributes back (nothing without them) and the log lines
  // on standard error back to plain LF.  for_now: a stop, after which
  // resumeRawMode may switch raw again; for_good: the run is over (the
  // modes a stop already put back are left as they are).
  void restoreSavedModes(Restore how = Restore::for_good) const;

  // Raw again after a stop.  False, changing nothing, without raw mode or
  // once the console has been restored for good.
  bool resumeRawMode() const;

  // The console is raw now.
  bool isRaw() const;

  // Raw mode was asked for but is not on now (stopped, or started in the
  // background), and the run has not ended it.
  bool suspended() const;

  std::optional<struct termios> savedState() const;

 private:
  int fd_;
  bool terminal_;
  mutable std::mutex mutex_;
  mutable std::optional<struct termios> saved_;
  mutable struct termios raw_ {};
  mutable bool err_on_console_ = false;
  mutable bool restored_for_good_ = false;
  mutable bool suspended_ = false;  // not raw now, raw again on resumeRawMode
};

// Raw mode (cfmakeraw) on the input, when wanted (NORAW unset) and the input
// is a terminal; the output is left alone.  A job in the terminal's background keeps the console's
// modes until it is in the foreground (the stop follower of job_control
// then switches it raw, with the window size).
Status setRawTerminal(const Console& console, bool wanted);

}  // namespace vornex::console
