#pragma once
// Whether a job in the background of its terminal waits for the foreground
// (an interactive shell's `job &`: it must neither stop nor touch the
// terminal) or asks for it.  sudo with use_pty starts a command whose
// standard input, output or error is a pipe in the background of its own
// pseudo-terminal and hands over the foreground only when the command stops
// for the terminal (SIGTTOU or SIGTTIN), as a program that simply sets its
// modes does; waiting would wait for ever.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vornex::console {

// The fields of /proc/PID/stat the test below reads.
struct ProcessStat {
  std::string comm;
  pid_t ppid = 0;
  pid_t group = 0;
  pid_t session = 0;
  pid_t terminal_foreground = 0;  // tpgid
};

// The fields from the text of /proc/PID/stat; nothing for anything else.
// The command name may hold blanks and parentheses.
std::optional<ProcessStat> parseProcessStat(std::string_view stat);

// True when the terminal's foreground group (terminal_foreground) is sudo's
// pty monitor, the leader of this job's session (session), which started
// this job's group (own_group), while sudo itself is in the foreground of
// the user's terminal.  Anything unreadable answers false: the job waits.
bool parkedBySudo(pid_t terminal_foreground, pid_t session, pid_t own_group,
                  const std::string& proc_root = "/proc");

}  // namespace vornex::console
