#pragma once
// The record of each run in the system log, as sudo keeps one: a line as the
// command is started (who, where, what) and a line as the run ends (status,
// why, how long), facility authpriv, ident "vornex", the launcher's pid.
// The formatters are pure; the sender never waits: a system log that is
// absent, stalled or refuses the datagram costs the run nothing.
//
//   <85>Mar  5 17:04:09 vornex[4711]: start user="alice" uid=1000 ... command="ls" "-l"
//   <85>Mar  5 17:04:10 vornex[4711]: end status=0 why=exited duration_ms=1204

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"

namespace vornex::record {

// Where syslog(3) sends its datagrams.
inline constexpr const char* kSystemLogSocket = "/dev/log";
// authpriv (10) at notice (5), as sudo records the commands it runs.
inline constexpr int kPriority = (10 << 3) | 5;
inline constexpr std::string_view kIdent = "vornex";
// A whole datagram, header included, stays within what RFC 3164 allows and
// every system log takes (rsyslog's default limit is 8 KiB): the command line
// is cut to fit, and the other text fields are cut at sizes of their own.
inline constexpr std::size_t kMaxDatagramBytes = 1024;
// Follows a quoted value that was cut.
inline constexpr std::string_view kCutMarker = "[truncated]";

struct StartFacts {
  std::string user;                      // the account of the real user ID; empty when it has none
  uid_t uid = 0;                         // the real user ID
  std::optional<std::string> sudo_user;  // SUDO_USER, as the environment says
  std::string container;                 // the engine's name for it, "mirevast_web"
  std::string run_as;                    // the command's "uid:gid" in the container
  std::vector<std::string> command;
  bool tty = false;
  std::string endpoint;  // the engine as texts name it
  std::string exec_id;
};

struct EndFacts {
  int status = 0;                    // what the launcher exits with
  std::string_view why;              // "exited", "detached", "signal", ...
  int signo = 0;                     // the signal taken, when why is "signal"
  std::optional<std::string> error;  // what failed, when something did
  // What of the command still runs as the launcher goes: the process it
  // names, or kStaysUnknown where nobody can tell (an engine whose processes
  // are not this host's); none when nothing stays.
  std::optional<std::string> stays;
  std::chrono::milliseconds duration{0};
};

// The stays of a command that could not be followed.
inline constexpr std::string_view kStaysUnknown = "unknown";

// "<85>Mar  5 17:04:09 vornex[4711]: " for local_time and pid, the header
// syslog(3) writes (English month, day padded with a blank).
std::string formatHeader(const std::tm& local_time, long pid);

// The whole datagram, header first, at most max_bytes.  Text fields are
// quoted, with \\ \" \n \r \t and \xHH for every other control byte (C0, DEL,
// C1) and for bytes that are not UTF-8; the command is its words, each
// quoted, and comes last so that it is what gets cut.  A cut value is
// closed and followed by kCutMarker.
std::string formatStart(std::string_view header, const StartFacts& facts,
                        std::size_t max_bytes = kMaxDatagramBytes);
std::string formatEnd(std::string_view header, const EndFacts& facts,
                      std::size_t max_bytes = kMaxDatagramBytes);

// Sends datagrams to a system log socket, never waiting: a non-blocking
// datagram socket, opened at construction, each datagram to socket_path.
class SystemLogSender {
 public:
  explicit SystemLogSender(std::string socket_path = kSystemLogSocket);

  // One datagram.  Fails when no socket is there or nobody listens (kind
  // unreachable), when the log's queue is full (it never waits for room), or
  // the datagram is too big.
  Status send(std::string_view datagram) const;

  // Hands the datagram to last_words, to be sent (the same way) by a process
  // that must end at once before it sent its own.
  void keepAsLastWords(std::string_view datagram) const;

 private:
  std::string socket_path_;
  // socket_path_ as sendto takes it; none when the path is too long for one.
  std::optional<struct sockaddr_un> address_;
  UniqueFd socket_;
  int open_errno_ = 0;
};

// The record of one run: its start line and its end line, each at most once,
// the end only after the start.
class RunRecord {
 public:
  using Clock = std::chrono::steady_clock;

  RunRecord(StartFacts facts, SystemLogSender sender);

  // The start line; the run's duration counts from here.
  Status writeStart();
  // The end line with the duration since the start; nothing (success) when
  // no start was written or the end already was.
  Status writeEnd(EndFacts facts);
  // The end line as far as it is known now, kept to be sent if the process
  // must end at once before writeEnd (the end's bound, an escaped
  // exception); writeEnd replaces it.
  void keepEndAhead(EndFacts facts);

  bool started() const noexcept { return started_at_.has_value(); }

 private:
  std::string header() const;
  // The end line for facts, with the duration since the start line.
  std::string endLineNow(EndFacts facts) const;

  StartFacts facts_;
  SystemLogSender sender_;
  std::optional<Clock::time_point> started_at_;
  bool ended_ = false;
};

}  // namespace vornex::record
