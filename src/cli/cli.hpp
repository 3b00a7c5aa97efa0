#pragma once
// Cli: the console context of a run.  Built once by NewCLI, then shared
// read-only by every task; only the saved terminal state of a console stream
// changes, under its own lock.

#include <termios.h>

#include <memory>
#include <mutex>
#include <optional>

#include "engine/client.hpp"

namespace vornex::cli {

// Standard input or output: its descriptor, whether it is a terminal (fixed
// when the Cli is built), and raw mode's state: the attributes it found, the
// raw ones it set, and whether the run has put the console back for good.
// Every change of the console's modes goes through here, under one lock, so
// a task that switches it raw again after a stop never undoes the final
// restore.
class ConsoleStream {
 public:
  ConsoleStream(int fd, bool terminal) noexcept : fd_(fd), terminal_(terminal) {}

  int fd() const noexcept { return fd_; }
  bool isTerminal() const noexcept { return terminal_; }

  // Remembers saved (the modes to go back to) and raw, then switches the
  // console to raw.  With err_on_console, log lines on standard error end
  // with CR LF while the console is raw (raw output turns no LF into CR LF).
  // On failure nothing is remembered and the reason is returned.
  Status enterRawMode(const struct termios& saved, const struct termios& raw,
                      bool err_on_console) const;

  enum class Restore { for_now, for_good };
  // Puts the saved attributes back (nothing without them) and the log lines
  // on standard error back to plain LF.  for_now: a stop, after which
  // resumeRawMode may switch raw again; for_good: the run is over (the
  // modes a stop already put back are left as they are).
  void restoreSavedModes(Restore how = Restore::for_good) const;

  // Raw again after a stop.  False, changing nothing, without raw mode or
  // once the console has been restored for good.
  bool resumeRawMode() const;

  std::optional<struct termios> savedState() const;

 private:
  int fd_;
  bool terminal_;
  mutable std::mutex mutex_;
  mutable std::optional<struct termios> saved_;
  mutable struct termios raw_ {};
  mutable bool err_on_console_ = false;
  mutable bool restored_for_good_ = false;
  mutable bool suspended_ = false;  // restored for now by a stop, not raw again yet
};

struct Cli {
  std::shared_ptr<engine::EngineClient> Client;
  ConsoleStream In;
  ConsoleStream Out;
  int Err;  // standard error: written, never queried
};

// Creates the engine client from the environment, makes sure the engine
// answers, and takes the standard streams.  Fails when the settings cannot
// make a client or the engine does not answer.
Result<std::unique_ptr<Cli>> NewCLI(const Context& context);

}  // namespace vornex::cli
