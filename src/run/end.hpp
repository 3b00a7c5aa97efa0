#pragma once
// How a run ends: why, as a value, and what each reason calls for (what the
// command gets, the line, the exit status), decided in one place.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/command/relay.hpp"
#include "src/engine/client.hpp"
#include "src/logger/log.hpp"

namespace vornex::run {

enum class EndReason {
  command_exited,       // the command ended and the engine gave its code
  detached,             // the detach keys were typed; the command runs on
  termination_signal,   // HUP, INT, QUIT or TERM reached the launcher
  output_failed,        // the console's output can no longer be written
  stream_failed,        // the engine's stream broke, or the console could not be set up
  stream_ended_early,   // the stream ended while the command still runs
  exit_status_unknown,  // the engine could not say how the command ended
  fatal_report,         // any other fatal report once the command exists
};

// The reason as the system log's record names it ("exited", "signal", ...).
std::string_view endReasonName(EndReason reason);

struct EndFacts {
  EndReason reason = EndReason::command_exited;
  bool tty = false;
  int signo = 0;           // termination_signal: the signal taken
  int command_status = 0;  // command_exited: its code
  // The engine was asked to start the command and said it did: before
  // that there is nothing to hang up.
  bool command_started = true;
  std::optional<Error> error;  // what failed, for the line
  // fatal_report: writes the report's line (built by whoever reported).
  std::function<void()> write_report;
};

// What the command gets at the end.
struct CommandEnd {
  int signo = 0;  // 0: nothing
  command::Reach reach = command::Reach::process;
  // With a TTY after a termination signal the command ignores (an
  // interactive shell ignores TERM and QUIT) or survives: the hang-up of its
  // terminal, which is gone with the launcher.
  bool hang_up_if_stays = false;
  // The engine is lost: only a proof kept from the start can reach it.
  bool kept_proof_only = false;
};

struct EndLine {
  Level level;
  std::string message;
  std::optional<Error> error;
};

struct EndPlan {
  CommandEnd command;
  std::optional<EndLine> line;  // fatal_report brings its own
  int status = 1;
};

// The plan for facts: a termination signal is passed on (to the command's
// group without a TTY; with one to the command and its terminal's foreground
// job, as the keyboard's would, then the terminal's hang-up if it stays); any
// other end but the command's own and a detach hangs
// the command up as a local terminal (SIGHUP) or pipe (SIGPIPE) would.
EndPlan planEnd(const EndFacts& facts);

// The command's side of the end, behind an interface so the end can be
// tested without an engine or a container.
class CommandSide {
 public:
  virtual ~CommandSide() = default;
  // Gives the command signo with reach and says what became of it; nothing
  // when the command could not be reached.  kept_proof_only: without asking
  // the engine.
  virtual std::optional<command::Aftermath> give(int signo, command::Reach reach,
                                                 bool kept_proof_only) = 0;
  // One last look, once give has found the process: it runs at this moment.
  virtual bool stillRuns() = 0;
  // The command's process number on this host, once give found it.
  virtual long long pid() const = 0;
};

// What the command was given at the end and what became of it then.
struct CommandGiven {
  int signo = 0;  // the last signal given; 0: none
  // Nothing when it could not be reached (an engine whose processes are not
  // this host's, or one that no longer answers).
  std::optional<command::Aftermath> after;
};

// Gives the command its side of plan: the signal, then the terminal's
// hang-up when it stays and the plan says so.
CommandGiven giveCommandItsEnd(const CommandEnd& plan, CommandSide& command);

struct EndOutcome {
  std::vector<EndLine> lines;  // in order; a fatal line is always the last
  bool report_last = false;    // fatal_report: its own line comes after these
  int status = 1;
  // For the record: the process that stays, "unknown" when none could be
  // followed, nothing when nothing stays.
  std::optional<std::string> stays;
};

// Once the stream is over (or its time is up): one last look at a command
// that was seen to stay, and which lines to write and the status.  A command
// that still runs is left as nohup would leave it, with a warn line that
// names it; one that has ended since gets no line.
EndOutcome concludeEnd(const EndFacts& facts, const CommandGiven& given, CommandSide& command);

// Why the stream between the console and the engine ended, when it failed:
// the detach keys, the console's output, or anything else (the engine's
// stream, the console's set-up).
EndFacts pumpFailed(const Error& error, bool tty);

// What one inspection of the exec after its stream has ended tells: the
// end's facts, or nothing while the command still runs and patience is not
// over (with a TTY the engine ends the stream as soon as the input is
// half-closed, while the command may go on running).
std::optional<EndFacts> exitStatusFrom(const Result<engine::ExecInspect>& inspected, bool tty,
                                       bool patience_over);

// A stream cut without its TLS close_notify, with what one inspection of the
// exec says of the command: the user learns how it ended by the engine's
// account, while the run still fails, since output may be missing.
EndFacts cutStreamWithStatus(const Error& cut, const Result<engine::ExecInspect>& inspected,
                             bool tty);

}  // namespace vornex::run
