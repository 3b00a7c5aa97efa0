#include "src/base/proc_stat.hpp"

#include <limits>

namespace vornex {

std::optional<ProcessStat> parseProcessStat(std::string_view stat) {
  // "pid (comm) state ppid pgrp session tty_nr tpgid ..."
  std::size_t open = stat.find('(');
  std::size_t close = stat.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open) {
    return std::nullopt;
  }
  ProcessStat parsed;
  parsed.comm = std::string(stat.substr(open + 1, close - open - 1));
  std::string_view rest = stat.substr(close + 1);
  long long fields[5] = {};  // ppid, pgrp, session, tty_nr, tpgid
  std::size_t at = 0;
  auto skipBlanks = [&] {
    while (at < rest.size() && rest[at] == ' ') ++at;
  };
  skipBlanks();
  if (at >= rest.size()) return std::nullopt;
  ++at;  // the state, one letter
  for (long long& field : fields) {
    if (at >= rest.size() || rest[at] != ' ') return std::nullopt;
    skipBlanks();
    const bool negative = at < rest.size() && rest[at] == '-';
    if (negative) ++at;
    std::size_t digits = 0;
    long long value = 0;
    for (; at < rest.size() && rest[at] >= '0' && rest[at] <= '9' && digits < 12; ++at, ++digits) {
      value = value * 10 + (rest[at] - '0');
    }
    if (digits == 0 || digits == 12) return std::nullopt;
    field = negative ? -value : value;
    // Every field read here is a pid_t: a larger number is no such field.
    if (field < std::numeric_limits<pid_t>::min() || field > std::numeric_limits<pid_t>::max()) {
      return std::nullopt;
    }
  }
  parsed.ppid = static_cast<pid_t>(fields[0]);
  parsed.group = static_cast<pid_t>(fields[1]);
  parsed.session = static_cast<pid_t>(fields[2]);
  parsed.terminal_foreground = static_cast<pid_t>(fields[4]);
  return parsed;
}

}  // namespace vornex
