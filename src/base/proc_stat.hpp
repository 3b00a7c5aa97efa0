#pragma once
// The text of /proc/PID/stat, parsed: pure, so a table of lines can test it.

#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

namespace vornex {

// The fields of /proc/PID/stat the launcher reads: who a process is, its
// parent, and the groups that decide where a stop or a hang-up goes.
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

}  // namespace vornex
