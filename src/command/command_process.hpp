#pragma once
// The command's process on this host, proven before any signal reaches it.
// The engine names the process by a bare number, which means the command only
// where the engine's host and process id space are the launcher's own: from a
// remote engine, from another PID namespace, or once reused, the same number
// names some unrelated local process.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"
#include "src/engine/client.hpp"

namespace vornex::command {

// What names the command of a run: its exec, the full Id of the container it
// runs in (as the engine listed it), and where the host's process table is
// read (tests give a folder of their own).
struct CommandTarget {
  std::string exec_id;
  std::string container_id;
  std::string proc_root = "/proc";
};

// The groups of /proc/PID/stat that decide where a hang-up goes.
struct ProcessGroups {
  pid_t group = 0;                // pgrp
  pid_t terminal_foreground = 0;  // tpgid; 0 or less without a terminal
};

// The groups from the text of /proc/PID/stat; nothing for text that is not
// such a line.  The command name may hold blanks and parentheses.
std::optional<ProcessGroups> parseProcessGroups(std::string_view stat);

// A live process proven to run in the target container, held by a pidfd, so
// a signal can never reach a process that took its number later.
class CommandProcess {
 public:
  // Opens a pidfd for pid and accepts the process only when its control group
  // names container_id (a full 64-digit Id) and it is still alive after that
  // reading.  The error says why not.
  static Result<CommandProcess> prove(long long pid, std::string_view container_id,
                                      const std::string& proc_root = "/proc");

  pid_t pid() const noexcept { return pid_; }

  // Sends signo to the process through its pidfd.
  Status signal(int signo) const;

  // Whether the process has signo set to ignored (SigIgn of its status).
  Result<bool> ignores(int signo) const;

  // The process's group and its terminal's foreground group (0 without a
  // terminal), read from its stat file while it is alive.
  Result<ProcessGroups> groups() const;

  // Sends signo to the process group this process leads.  Refused when it
  // leads none (its group is another's), and never to the launcher's own
  // group.  The leader is alive when the group is signalled, so its number
  // cannot have passed to a later group.
  Status signalGroup(int signo) const;

  // Fails once the process has ended: what was read about it before may
  // belong to a process that has since taken its number.
  Status stillAlive() const;

  // Readable (POLLIN) once the process has ended: a loop watches it.
  int pollFd() const noexcept { return pidfd_.get(); }

 private:
  CommandProcess(pid_t pid, UniqueFd pidfd, std::string proc_dir)
      : pid_(pid), pidfd_(std::move(pidfd)), proc_dir_(std::move(proc_dir)) {}

  pid_t pid_;
  UniqueFd pidfd_;
  std::string proc_dir_;  // <proc_root>/<pid>
};

// Whether one line of /proc/PID/cgroup places the process in the container
// with the full Id container_id: a path component that is the Id itself
// (cgroupfs: /docker/<id>), or the engine's scope or group for it
// (docker-<id>.scope, libpod-<id>.scope, libpod-<id>, crio-<id>.scope).  The
// engine's own monitor (libpod-conmon-<id>.scope) is not the container.
bool cgroupNamesContainer(std::string_view line, std::string_view container_id);

// How long a running exec without a Pid is asked again.  The engine marks an
// exec running a moment before it records the process id, while the command
// may already be under way (even have written its first output): a signal
// sent in that moment must not be lost.
inline constexpr std::chrono::milliseconds kPidPatience{1000};

// Asks the engine for the exec's process and proves it.  A running exec whose
// Pid is still 0 is asked again every few milliseconds, for at most
// pid_patience.  Fails, with the reason, for an exec that does not run, an
// inspection that fails, and a number that does not pass the proof.
Result<CommandProcess> findCommandProcess(engine::EngineClient& client, const CommandTarget& target,
                                          std::chrono::milliseconds pid_patience = kPidPatience);

// One question of findCommandProcess: nothing (no error) while the engine
// reports the exec running without a Pid yet, so the caller decides when to
// ask again.
Result<std::optional<CommandProcess>> findCommandProcessOnce(engine::EngineClient& client,
                                                             const CommandTarget& target);

}  // namespace vornex::command
