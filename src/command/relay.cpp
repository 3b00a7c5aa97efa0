#include "src/command/relay.hpp"

#include <signal.h>
#include <unistd.h>

#include "src/logger/log.hpp"

namespace vornex::command {
namespace {

// The foreground group of the command's terminal, proven in the container
// and led by a live process, so the group's number is certainly the
// container's.
Status signalTerminalForeground(pid_t foreground, const CommandTarget& target, int signo) {
  auto leader = CommandProcess::prove(foreground, target.container_id, target.proc_root);
  if (!leader) return leader.error();
  return leader->signalGroup(signo);
}

}  // namespace

void noteNotPassedOn(const Error& reason, int signo) {
  log().debug().error(reason).msgf("signal %d not passed on", signo);
}

void CommandRelay::keep(std::shared_ptr<const CommandProcess> process) {
  std::lock_guard lock(mutex_);
  kept_ = std::move(process);
}

std::shared_ptr<const CommandProcess> CommandRelay::kept() const {
  std::lock_guard lock(mutex_);
  return kept_;
}

std::shared_ptr<const CommandProcess> CommandRelay::find(int signo,
                                                         std::chrono::milliseconds pid_patience) {
  auto found = findCommandProcess(client_, target_, pid_patience);
  if (found) return std::make_shared<const CommandProcess>(std::move(found.value()));
  // Only an engine that cannot answer hands over to the kept proof: an exec
  // the engine reports ended has no process to reach.  A kept process that
  // has ended is refused by its pidfd, never mistaken for a later one.
  if (found.error().kind() == ErrorKind::inspection_failed) {
    if (auto process = kept(); process && process->stillAlive()) return process;
  }
  noteNotPassedOn(found.error(), signo);
  return nullptr;
}

std::shared_ptr<const CommandProcess> CommandRelay::passOn(int signo, Reach reach,
                                                           std::chrono::milliseconds pid_patience) {
  auto process = find(signo, pid_patience);
  if (process) deliver(*process, target_, signo, reach);
  return process;
}

void deliver(const CommandProcess& process, const CommandTarget& target, int signo, Reach reach) {
  if (reach == Reach::group) {
    if (process.signalGroup(signo)) return;
    // Leads no group of its own: the process alone, as before.
  }
  std::optional<ProcessGroups> groups;
  if (reach == Reach::terminal) {
    if (auto read = process.groups()) groups = read.value();
  }
  // The command leads the foreground group itself (a shell at its prompt):
  // the group's signal reaches it, and it gets one SIGHUP, not two.
  const bool command_leads_foreground =
      groups && groups->terminal_foreground == process.pid() && groups->group == process.pid();
  if (command_leads_foreground) {
    if (Status sent = process.signalGroup(signo); sent) return;
  }
  if (Status sent = process.signal(signo); !sent) {
    // The process ended since it was proven: the signal has nobody to reach.
    noteNotPassedOn(sent.error(), signo);
    return;
  }
  if (groups && !command_leads_foreground && groups->terminal_foreground > 0) {
    // The command's terminal has another job in its foreground (a shell's
    // child): a terminal's hang-up reaches that job too.
    if (Status sent = signalTerminalForeground(groups->terminal_foreground, target, signo); !sent) {
      noteNotPassedOn(sent.error(), signo);
    }
  }
}

}  // namespace vornex::command
