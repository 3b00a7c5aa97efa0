#include "src/console/foreground.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "src/base/sys.hpp"
#include "src/base/unique_fd.hpp"

namespace vornex::console {
namespace {

constexpr std::size_t kMaxStatBytes = 4096;

std::optional<ProcessStat> readStat(const std::string& proc_root, pid_t pid) {
  if (pid <= 0) return std::nullopt;
  const std::string path = proc_root + "/" + std::to_string(pid) + "/stat";
  UniqueFd fd(sys::retryOnInterrupt([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); }));
  if (!fd.valid()) return std::nullopt;
  char buffer[kMaxStatBytes];
  std::size_t used = 0;
  for (;;) {
    ssize_t got = sys::readSome(fd.get(), buffer + used, sizeof buffer - used);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    used += static_cast<std::size_t>(got);
    if (used == sizeof buffer) return std::nullopt;
  }
  return parseProcessStat(std::string_view(buffer, used));
}

}  // namespace

bool parkedBySudo(pid_t terminal_foreground, pid_t session, pid_t own_group,
                  const std::string& proc_root) {
  // The foreground is the session leader's own group, not a job it handed
  // the terminal to (a root shell of `sudo -s` keeps it for itself).
  if (terminal_foreground <= 0 || terminal_foreground != session || own_group == session) {
    return false;
  }
  std::optional<ProcessStat> monitor = readStat(proc_root, session);
  if (!monitor || monitor->comm != "sudo") return false;
  // sudo's main process, the monitor's parent, is in the foreground of the
  // user's terminal: a `sudo ... &` of a shell waits for its `fg` first.
  std::optional<ProcessStat> front = readStat(proc_root, monitor->ppid);
  if (!front || front->comm != "sudo" || front->terminal_foreground <= 0 ||
      front->terminal_foreground != front->group) {
    return false;
  }
  // This job's group is the one the monitor started (directly, or a wrapper
  // of it such as `sudo sh -c`), not a job of a shell under sudo.
  std::optional<ProcessStat> leader = readStat(proc_root, own_group);
  return leader && leader->ppid == session;
}

}  // namespace vornex::console
