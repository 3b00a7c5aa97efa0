#pragma once
// The run: owns what a run starts once its exec exists (the tasks that pass
// signals on and end the run, the proof of the command's process), and the
// one way every run ends: the console put back, the command hung up where
// the reason calls for it, the line written, the process gone with the
// reason's status.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "src/command/relay.hpp"
#include "src/run/end.hpp"
#include "src/session/session.hpp"

namespace vornex::run {

// How long the end waits for the engine to name the command's process (it
// may not answer at all): for a termination signal passed on, and for the
// hang-up; and how long it then watches whether the command ends.  A
// termination signal thus ends the launcher within 2 seconds whatever the
// engine does.
inline constexpr std::chrono::milliseconds kSignalFindPatience{1200};
inline constexpr std::chrono::milliseconds kHangUpFindPatience{500};
inline constexpr std::chrono::milliseconds kExitWatch{400};

class Run {
 public:
  // The session lives for the whole process.
  Run(const session::Session& session, command::CommandTarget target, bool tty);

  // Takes the signals the policy passes on or ends the run with, each in a
  // task of its own, and makes every later fatal report end through end().
  // Call it once the exec exists, before the command starts.
  void begin();

  // The command has started: proves its process in a task of its own and
  // keeps the proof for the run.
  void commandStarted();

  // Waits, at most patience, for the proof begun by commandStarted to be
  // over: the engine is then asked one thing at a time, on one connection.
  void awaitProof(std::chrono::milliseconds patience);

  // Ends the run: the first caller wins, any later one waits for the exit.
  [[noreturn]] void end(EndFacts facts);

  command::CommandRelay& relay() noexcept { return relay_; }

  Run(const Run&) = delete;
  Run& operator=(const Run&) = delete;

 private:
  const session::Session& session_;
  const bool tty_;
  command::CommandRelay relay_;
  std::atomic<bool> ending_{false};
  std::atomic<bool> command_started_{false};
  std::mutex proof_mutex_;
  std::condition_variable proof_changed_;
  bool proof_over_ = false;
};

// The command side of the end through the relay: the engine asked for the
// process within find_patience (the kept proof when it cannot answer in
// time), then exit_watch to see whether the command ends.
class RelayedCommand final : public CommandSide {
 public:
  RelayedCommand(command::CommandRelay& relay, std::chrono::milliseconds find_patience,
                 std::chrono::milliseconds exit_watch)
      : relay_(relay), find_patience_(find_patience), exit_watch_(exit_watch) {}

  std::optional<command::Aftermath> give(int signo, command::Reach reach,
                                         bool kept_proof_only) override;
  long long pid() const override { return process_ ? process_->pid() : 0; }

 private:
  std::shared_ptr<const command::CommandProcess> findWithin(int signo);

  command::CommandRelay& relay_;
  std::chrono::milliseconds find_patience_;
  std::chrono::milliseconds exit_watch_;
  std::shared_ptr<const command::CommandProcess> process_;
};

}  // namespace vornex::run
