#pragma once
// Whether a job in the background of its terminal waits for the foreground
// (an interactive shell's `job &`: it must neither stop nor touch the
// terminal) or asks for it.  sudo with use_pty starts a command whose
// standard input, output or error is a pipe in the background of its own
// pseudo-terminal and hands over the foreground only when the command stops
// for the terminal (SIGTTOU or SIGTTIN), as a program that simply sets its
// modes does; waiting would wait for ever.

#include <sys/types.h>

#include <string>

#include "src/base/proc_stat.hpp"

namespace vornex::console {

// True when the terminal's foreground group (terminal_foreground) is sudo's
// pty monitor, the leader of this job's session (session), which started
// this job's group (own_group), while sudo itself is in the foreground of
// the user's terminal.  Anything unreadable answers false: the job waits.
bool parkedBySudo(pid_t terminal_foreground, pid_t session, pid_t own_group,
                  const std::string& proc_root = "/proc");

}  // namespace vornex::console
