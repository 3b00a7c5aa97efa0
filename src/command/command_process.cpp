/*
 * Turns the process number an engine reports into a handle that signals can go through.
 * findCommandProcess polls findCommandProcessOnce, which inspects the exec and hands its number to
 * prove. There the pidfd is opened first, the cgroup file is searched for the container next, and
 * a liveness check comes last. ignores and groups keep the same order: they read a /proc file by
 * number, then trust its text once the pidfd shows that the process still holds that number.
 */
#include "src/command/command_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "src/base/proc_stat.hpp"
#include "src/base/sys.hpp"

namespace vornex::command {
namespace {

// The kernel never hands out a process id above 2^22 (PID_MAX_LIMIT).
constexpr long long kHighestPid = 1LL << 22;
// A file of /proc/PID that holds more than this is not what it claims to be.
constexpr std::size_t kMaxProcFileBytes = 64 * 1024;

// Through syscall(): glibc 2.36's <sys/pidfd.h> declares these without C
// linkage, so a C++ program cannot link against them.
int openPidfd(pid_t pid) {
  return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

// With a null siginfo the kernel fills in the sender's details as kill() would.
int sendThroughPidfd(int pidfd, int signo) {
  return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, signo, nullptr, 0));
}

bool isFullContainerId(std::string_view id) {
  if (id.size() != 64) return false;
  for (char c : id) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Reads until end of file instead of asking for the size first, since files under /proc report a
// size of 0.
Result<std::string> readProcFile(const std::string& path) {
  UniqueFd fd(sys::retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return sys::systemError("open", path, errno);
  std::string text;
  char buffer[4096];
  for (;;) {
    ssize_t got = sys::readSome(fd.get(), buffer, sizeof buffer);
    if (got < 0) return sys::systemError("read", path, errno);
    if (got == 0) return text;
    text.append(buffer, static_cast<std::size_t>(got));
    // Tested after the append, so text can exceed the limit by at most one buffer before the read
    // is given up.
    if (text.size() > kMaxProcFileBytes) return Error("read " + path + ": too long");
  }
}

}  // namespace

// container_id must not be empty: the leading slash of a path yields an empty component, which an
// empty Id would match. prove rules this out with isFullContainerId before it calls here.
bool cgroupNamesContainer(std::string_view line, std::string_view container_id) {
  // "hierarchy-ID:controllers:path"; the path is all after the second colon.
  std::size_t first = line.find(':');
  if (first == std::string_view::npos) return false;
  std::size_t second = line.find(':', first + 1);
  if (second == std::string_view::npos) return false;
  std::string_view path = line.substr(second + 1);
  constexpr std::string_view kScope = ".scope";
  constexpr std::string_view kPrefixes[] = {"", "docker-", "libpod-", "crio-", "cri-containerd-"};
  while (!path.empty()) {
    std::size_t slash = path.find('/');
    std::string_view component = path.substr(0, slash);
    path = slash == std::string_view::npos ? std::string_view() : path.substr(slash + 1);
    // For a 64-digit Id, "docker-<id>.scope" shrinks from 77 to 71 characters, which is the 7 of
    // "docker-" plus 64. A component that is just ".scope" is left whole.
    if (component.size() > kScope.size() &&
        component.substr(component.size() - kScope.size()) == kScope) {
      component.remove_suffix(kScope.size());
    }
    for (std::string_view prefix : kPrefixes) {
      // The lengths must agree exactly, so a longer name that merely contains the Id fails:
      // "libpod-conmon-<id>" has 78 characters where "libpod-" allows 71.
      if (component.size() == prefix.size() + container_id.size() &&
          component.substr(0, prefix.size()) == prefix &&
          component.substr(prefix.size()) == container_id) {
        return true;
      }
    }
  }
  return false;
}

Result<CommandProcess> CommandProcess::prove(long long pid, std::string_view container_id,
                                             const std::string& proc_root) {
  // 0 and negative numbers would mean process groups to kill(); a pidfd
  // cannot even be asked for them, and nothing above the kernel's limit is a
  // process.
  if (pid <= 0 || pid > kHighestPid) {
    return Error("the engine's Pid " + std::to_string(pid) + " is no process id");
  }
  // The range check above makes this narrowing lossless.
  const auto id = static_cast<pid_t>(pid);
  if (id == ::getpid()) return Error("the engine's Pid names the launcher itself");
  if (!isFullContainerId(container_id)) {
    return Error("the engine's container Id \"" + std::string(container_id) +
                 "\" is not a full Id");
  }
  UniqueFd pidfd(openPidfd(id));
  if (!pidfd.valid()) {
    return sys::systemError("open process", std::to_string(pid), errno);
  }
  std::string proc_dir = proc_root + "/" + std::to_string(pid);
  CommandProcess process(id, std::move(pidfd), proc_dir);
  auto groups = readProcFile(proc_dir + "/cgroup");
  if (!groups) return groups.error();
  bool inside = false;
  std::string_view rest = groups.value();
  // cgroup v1 lists one line per hierarchy and v2 a single one; one matching line is enough. A
  // last line without a newline is still examined, because substr accepts npos as its length.
  while (!rest.empty() && !inside) {
    std::size_t end = rest.find('\n');
    inside = cgroupNamesContainer(rest.substr(0, end), container_id);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
  }
  if (!inside) {
    // Another PID namespace, a remote engine, or a process outside the
    // container: the number is not the command here.
    return Error("process " + std::to_string(pid) + " does not run in container " +
                 std::string(container_id));
  }
  // The pidfd was opened before the reading: if its process is alive now,
  // the file read was its own, not that of a later holder of the number.
  if (Status alive = process.stillAlive(); !alive) return alive.error();
  return process;
}

Status CommandProcess::stillAlive() const {
  // Signal 0 delivers nothing and runs just the existence and permission checks. A process the
  // launcher may not signal therefore fails here too, so prove refuses it at once.
  if (sendThroughPidfd(pidfd_.get(), 0) != 0) {
    return sys::systemError("process", std::to_string(pid_), errno);
  }
  return Status::success();
}

Status CommandProcess::signal(int signo) const {
  if (sendThroughPidfd(pidfd_.get(), signo) != 0) {
    return sys::systemError("signal process", std::to_string(pid_), errno);
  }
  return Status::success();
}

Result<bool> CommandProcess::ignores(int signo) const {
  // Keeps the shift by signo - 1 at the end within 0 to 63, the width of the mask.
  if (signo <= 0 || signo > 64) return Error("no signal " + std::to_string(signo));
  auto status = readProcFile(proc_dir_ + "/status");
  if (!status) return status.error();
  // The status file was opened by number, so its text is used only after the pidfd confirms that
  // the number had not changed hands.
  if (Status alive = stillAlive(); !alive) return alive.error();
  // The leading newline ties the key to the start of a line.
  constexpr std::string_view kKey = "\nSigIgn:";
  const std::string& text = status.value();
  std::size_t at = text.find(kKey);
  if (at == std::string::npos) return Error("no SigIgn in " + proc_dir_ + "/status");
  at += kKey.size();
  while (at < text.size() && (text[at] == ' ' || text[at] == '\t')) ++at;
  // 64 bits in hexadecimal, signal n at bit n - 1.
  unsigned long long mask = 0;
  int digits = 0;
  for (; at < text.size() && digits < 16; ++at, ++digits) {
    char c = text[at];
    unsigned value;
    if (c >= '0' && c <= '9') {
      value = static_cast<unsigned>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      value = static_cast<unsigned>(c - 'a' + 10);
    } else {
      break;
    }
    mask = (mask << 4) | value;
  }
  if (digits == 0) return Error("no SigIgn in " + proc_dir_ + "/status");
  // For a mask ending in 4001, signal 15 tests bit 14 and signal 1 tests bit 0, both set, while
  // signal 2 tests bit 1 and is not ignored.
  return ((mask >> (signo - 1)) & 1ULL) != 0;
}

// A foreground group of 0 or less passes through, as it stands for having no terminal; the
// process's own group must be positive.
std::optional<ProcessGroups> parseProcessGroups(std::string_view stat) {
  std::optional<ProcessStat> parsed = parseProcessStat(stat);
  if (!parsed || parsed->group <= 0 || parsed->group > kHighestPid ||
      parsed->terminal_foreground > kHighestPid) {
    return std::nullopt;
  }
  return ProcessGroups{parsed->group, parsed->terminal_foreground};
}

Result<ProcessGroups> CommandProcess::groups() const {
  auto stat = readProcFile(proc_dir_ + "/stat");
  if (!stat) return stat.error();
  if (Status alive = stillAlive(); !alive) return alive.error();
  auto groups = parseProcessGroups(stat.value());
  if (!groups) return Error("no process groups in " + proc_dir_ + "/stat");
  return *groups;
}

Status CommandProcess::signalGroup(int signo) const {
  auto read = groups();
  if (!read) return read.error();
  // Group 4321 is led by process 4321. Any other number means that the group belongs to another
  // process, and signalling it would hit processes that were not proven.
  if (read->group != pid_) {
    return Error("process " + std::to_string(pid_) + " leads no process group");
  }
  if (read->group == ::getpgrp()) return Error("the group is the launcher's own");
  // A negative number makes kill() address the whole group: -4321 reaches each member of group
  // 4321 that the launcher may signal.
  if (::kill(-read->group, signo) != 0) {
    return sys::systemError("signal process group", std::to_string(read->group), errno);
  }
  return Status::success();
}

Result<std::optional<CommandProcess>> findCommandProcessOnce(engine::EngineClient& client,
                                                             const CommandTarget& target) {
  auto inspected = client.inspectExec(target.exec_id);
  // The kind is kept apart from the other failures because CommandRelay::find falls back to its
  // kept process for this one alone.
  if (!inspected) return Error(inspected.error().text(), ErrorKind::inspection_failed);
  // The engine keeps reporting the Pid of an exec whose process has ended:
  // only a running exec's Pid can name the command.
  if (!inspected->Running) return Error("the command is not running");
  // An empty optional is a success that means "not yet", the one outcome findCommandProcess
  // retries.
  if (inspected->Pid == 0) return std::optional<CommandProcess>();
  auto proven = CommandProcess::prove(inspected->Pid, target.container_id, target.proc_root);
  if (!proven) return proven.error();
  return std::optional<CommandProcess>(std::move(proven.value()));
}

Result<CommandProcess> findCommandProcess(engine::EngineClient& client, const CommandTarget& target,
                                          std::chrono::milliseconds pid_patience) {
  constexpr auto kPidPoll = std::chrono::milliseconds(10);
  const auto give_up = std::chrono::steady_clock::now() + pid_patience;
  for (;;) {
    auto found = findCommandProcessOnce(client, target);
    if (!found) return found.error();
    if (found->has_value()) return std::move(**found);
    // Tested after the question, so a patience of zero still asks the engine once. The steady
    // clock keeps the deadline unaffected by changes to the system time.
    if (std::chrono::steady_clock::now() >= give_up) {
      return Error("the engine has not recorded the command's process");
    }
    std::this_thread::sleep_for(kPidPoll);
  }
}

}  // namespace vornex::command
