/*
 * Decides, as plain values, what a run's end gives the command, which lines it writes and which
 * status it exits with. pumpFailed, cutStreamWithStatus and exitStatusFrom turn an error or an
 * inspection into EndFacts, and planEnd maps those facts to an EndPlan. giveCommandItsEnd then
 * delivers the plan's signal through CommandSide; concludeEnd has to follow it, since it needs
 * what became of the command. No state is kept between the calls, and writing the lines and
 * exiting are left to the caller.
 */
#include "src/run/end.hpp"

#include <signal.h>

#include "src/logger/system_record.hpp"

namespace vornex::run {
namespace {

using command::Aftermath;
using command::Reach;

constexpr const char* kPumpFailed = "Error hijack output";
constexpr const char* kCutWithoutCloseNotify =
    "The engine's TLS stream ended without close_notify: the output may be incomplete";

// The hang-up a command gets when its launcher goes first: its terminal
// hangs up, or without one its output leads nowhere any more; both as the
// whole job would get it locally.
CommandEnd hangUp(bool tty) {
  return tty ? CommandEnd{SIGHUP, Reach::terminal} : CommandEnd{SIGPIPE, Reach::group};
}

EndLine leftRunning(Aftermath after, int signo, long long pid) {
  std::string why = after == Aftermath::ignores
                        ? "it ignores signal " + std::to_string(signo)
                        : "it still runs after signal " + std::to_string(signo);
  return EndLine{Level::warn, "The command is left running as process " + std::to_string(pid),
                 Error(why)};
}

}  // namespace

std::string_view endReasonName(EndReason reason) {
  switch (reason) {
    case EndReason::command_exited:
      return "exited";
    case EndReason::detached:
      return "detached";
    case EndReason::termination_signal:
      return "signal";
    case EndReason::output_failed:
      return "output_failed";
    case EndReason::stream_failed:
      return "stream_failed";
    case EndReason::stream_ended_early:
      return "stream_ended_early";
    case EndReason::exit_status_unknown:
      return "exit_status_unknown";
    // Leaves the switch to share the return below, which also gives a value outside the
    // enumerators a name.
    case EndReason::fatal_report:
      break;
  }
  return "fatal";
}

// A case that sets no status keeps EndPlan's default of 1, so only command_exited can end the run
// with 0. A case that sets no command keeps signo 0, which giveCommandItsEnd takes as nothing to
// give.
EndPlan planEnd(const EndFacts& facts) {
  EndPlan plan;
  switch (facts.reason) {
    case EndReason::command_exited:
      plan.status = facts.command_status;
      break;
    case EndReason::detached:
      // No signal goes with a detach, yet its line is fatal and the status stays 1.
      plan.line = EndLine{Level::fatal, kPumpFailed, facts.error};
      break;
    case EndReason::termination_signal:
      // A local terminal's or timeout's signal reaches the whole job; the
      // exec's process leads its own group without a TTY.  With one, the
      // command's terminal decides what else hangs up.
      plan.command = facts.tty ? CommandEnd{facts.signo, Reach::terminal, facts.signo != SIGHUP}
                               : CommandEnd{facts.signo, Reach::group};
      break;
    case EndReason::output_failed:
    case EndReason::stream_failed:
      plan.command = hangUp(facts.tty);
      plan.line = EndLine{Level::fatal,
                          facts.error && facts.error->kind() == ErrorKind::tls_truncated
                              ? kCutWithoutCloseNotify
                              : kPumpFailed,
                          facts.error};
      break;
    case EndReason::stream_ended_early:
      plan.command = hangUp(facts.tty);
      plan.line =
          EndLine{Level::warn, "The stream ended while the command still runs", facts.error};
      break;
    case EndReason::exit_status_unknown:
      plan.command = hangUp(facts.tty);
      plan.command.kept_proof_only = true;
      plan.line = EndLine{Level::error, "The command's exit status is unknown: it may still run",
                          facts.error};
      break;
    case EndReason::fatal_report:
      // Without a started command signo stays 0, and concludeEnd then reports nothing as staying.
      if (facts.command_started) plan.command = hangUp(facts.tty);
      break;
  }
  return plan;
}

CommandGiven giveCommandItsEnd(const CommandEnd& plan, CommandSide& command) {
  CommandGiven given;
  if (plan.signo == 0) return given;
  given.signo = plan.signo;
  given.after = command.give(plan.signo, plan.reach, plan.kept_proof_only);
  // An empty after equals neither value, so a command that could not be reached gets no second
  // signal.
  const bool stays = given.after == Aftermath::ignores || given.after == Aftermath::still_runs;
  if (stays && plan.hang_up_if_stays) {
    // From here the result describes the SIGHUP alone: if SIGTERM was ignored and the hang-up
    // ended the command, the caller sees SIGHUP and gone.
    given.signo = SIGHUP;
    given.after = command.give(SIGHUP, Reach::terminal, plan.kept_proof_only);
  }
  return given;
}

EndOutcome concludeEnd(const EndFacts& facts, const CommandGiven& given, CommandSide& command) {
  // planEnd depends on nothing but facts, so this is the plan the signal came from as long as the
  // caller passes the same facts.
  const EndPlan plan = planEnd(facts);
  EndOutcome outcome;
  outcome.status = plan.status;
  outcome.report_last = facts.reason == EndReason::fatal_report;
  std::optional<EndLine> left;
  if (given.signo != 0) {
    if (!given.after) {
      outcome.stays = std::string(record::kStaysUnknown);
    } else if (*given.after != Aftermath::gone && command.stillRuns()) {
      left = leftRunning(*given.after, given.signo, command.pid());
      outcome.stays = std::to_string(command.pid());
    }
  }
  // A fatal line is held back so that the warning about a command left running precedes it:
  // stream_failed gives warn, then fatal. For stream_ended_early the plan's own warning comes
  // first.
  const bool fatal_line = plan.line && plan.line->level == Level::fatal;
  if (plan.line && !fatal_line) outcome.lines.push_back(*plan.line);
  if (left) outcome.lines.push_back(*left);
  if (fatal_line) outcome.lines.push_back(*plan.line);
  return outcome;
}

EndFacts pumpFailed(const Error& error, bool tty) {
  EndFacts facts;
  if (error.kind() == ErrorKind::detach) {
    facts.reason = EndReason::detached;
  } else if (error.kind() == ErrorKind::console_output) {
    facts.reason = EndReason::output_failed;
  } else {
    // planEnd treats this like output_failed, but endRun may still copy the rest of the stream for
    // this reason.
    facts.reason = EndReason::stream_failed;
  }
  facts.tty = tty;
  facts.error = error;
  return facts;
}

EndFacts cutStreamWithStatus(const Error& cut, const Result<engine::ExecInspect>& inspected,
                             bool tty) {
  std::string text = cut.text();
  if (!inspected) {
    text += "; the command's exit status is unknown: " + inspected.error().text();
  } else if (inspected->Running) {
    text += "; the engine reports the command still running";
  } else if (inspected->ExitCode) {
    text += "; the engine reports exit status " + std::to_string(*inspected->ExitCode);
  } else {
    text += "; the engine reports no exit status";
  }
  // The cut's kind is kept because planEnd picks its message by it. A reported exit status of 0
  // ends up only in the text; the run's status is still 1.
  return pumpFailed(Error(std::move(text), cut.kind()), tty);
}

std::optional<EndFacts> exitStatusFrom(const Result<engine::ExecInspect>& inspected, bool tty,
                                       bool patience_over) {
  EndFacts facts;
  facts.tty = tty;
  if (!inspected) {
    // The engine went away with the stream (or never says how the command
    // ended): nobody can tell whether the command still runs.
    facts.reason = EndReason::exit_status_unknown;
    facts.error = inspected.error();
    return facts;
  }
  if (!inspected->Running) {
    // An exec that ended without a code, or with one no process can exit
    // with, did not succeed.
    const std::optional<long long>& code = inspected->ExitCode;
    // The empty test comes first because the comparisons read the value. Codes 0 to 255 pass; -1
    // or 256 becomes exit_status_unknown with the number in the error.
    if (!code || *code < 0 || *code > 255) {
      facts.reason = EndReason::exit_status_unknown;
      facts.error = Error(code ? "the engine reports exit code " + std::to_string(*code)
                               : "the engine reports no exit code");
      return facts;
    }
    facts.reason = EndReason::command_exited;
    facts.command_status = static_cast<int>(*code);
    return facts;
  }
  // Nothing tells the caller to inspect again later; once patience is over, the same answer
  // becomes stream_ended_early.
  if (!patience_over) return std::nullopt;
  // Nobody is attached to it any more: left alone it would run on in the
  // container for ever.
  facts.reason = EndReason::stream_ended_early;
  return facts;
}

}  // namespace vornex::run
