#pragma once
// The relay to the command: passes signals on to the command's process, and
// gives it the hang-up a local terminal or pipe would when the launcher goes.

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "src/command/command_process.hpp"
#include "src/engine/client.hpp"

namespace vornex::command {

// How far a signal reaches in the container.
enum class Reach {
  // The command's process alone (the user signals).
  process,
  // The process group the command leads, as a local job's signal reaches the
  // whole job: without a TTY the exec's process leads a session and group of
  // its own.  The process alone when it leads none.
  group,
  // The command and its terminal's foreground process group, as a terminal's
  // hang-up: with a TTY the job in the foreground of the command's terminal
  // may be another group (a shell's child).
  terminal,
};

// What became of the command after a signal.
enum class Aftermath {
  gone,        // it ended
  ignores,     // it has the signal set to ignored: it stays, as under nohup
  still_runs,  // it handles the signal (or has not died of it yet) and runs on
};

class CommandRelay {
 public:
  // The client lives for the whole run.
  CommandRelay(engine::EngineClient& client, CommandTarget target)
      : client_(client), target_(std::move(target)) {}

  const CommandTarget& target() const noexcept { return target_; }

  // Keeps process, found by the caller while the run goes on, as the proof:
  // once the engine cannot answer any more, a signal or the hang-up still
  // reaches the command through it.
  void keep(std::shared_ptr<const CommandProcess> process);

  // The proof kept, if any.
  std::shared_ptr<const CommandProcess> kept() const;

  // The command's process, found anew through the engine's inspection, or the
  // kept proof when the inspection fails.  Nothing, with a debug line naming
  // signo and the reason, when neither finds it.
  std::shared_ptr<const CommandProcess> find(int signo,
                                             std::chrono::milliseconds pid_patience = kPidPatience);

  // Finds the process and sends it signo with reach.
  std::shared_ptr<const CommandProcess> passOn(
      int signo, Reach reach, std::chrono::milliseconds pid_patience = kPidPatience);

 private:
  engine::EngineClient& client_;
  const CommandTarget target_;
  mutable std::mutex mutex_;
  std::shared_ptr<const CommandProcess> kept_;
};

// Sends signo to process (of target) with reach.  What could not be reached
// is a debug line "signal N not passed on" with the reason.
void deliver(const CommandProcess& process, const CommandTarget& target, int signo, Reach reach);

// Why signo reached nobody; written only at the debug level.
void noteNotPassedOn(const Error& reason, int signo);

}  // namespace vornex::command
