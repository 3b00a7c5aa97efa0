/*
 * Checks how the end of a run is decided: which signals the command is given, which lines are said
 * and which status comes back. EndFacts go through planEnd, giveCommandItsEnd carries out the
 * command's part of that plan on a scripted command, and concludeEnd joins the facts with what was
 * given into an EndOutcome. The later tests cover the step before, where a stream error or an
 * engine inspection is turned into EndFacts. No process is signalled and no engine is asked, since
 * the answers come from tables.
 */
#include "src/run/end.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace vornex::run {
namespace {

using command::Aftermath;
using command::Reach;

// The command as the end meets it: what it does with each signal, and every
// signal it was given.
class ScriptedCommand final : public CommandSide {
 public:
  // reached: false for a command the end cannot find (remote engine, gone).
  ScriptedCommand(bool reached, std::vector<std::pair<int, Aftermath>> answers)
      : reached_(reached), answers_(std::move(answers)) {}

  // Records the attempt before looking at whether the command can be reached, so a signal tried on
  // a remote command still shows in given. The remote rows count on that: they expect one entry
  // although nothing was reached.
  std::optional<Aftermath> give(int signo, Reach reach, bool kept_proof_only) override {
    given.push_back({signo, reach, kept_proof_only});
    // Comes before the answers are searched, so an unreached command yields nothing even when the
    // table holds an answer for the signal. An empty result and Aftermath::gone lead to different
    // ends.
    if (!reached_) return std::nullopt;
    for (const auto& [answered, after] : answers_) {
      if (answered == signo) return after;
    }
    // A signal without an answer ends the command. An empty table is thus a command that dies at
    // the first signal, and one that lists only SIGTERM as ignored still dies of the SIGHUP that
    // follows.
    return Aftermath::gone;
  }
  // Independent of the answers on purpose: give can say still_runs while this says false, which is
  // a command that ended between its signal and the last look.
  bool stillRuns() override { return runs_at_last_look; }
  // The expected "left running" lines and the expected stays spell this number out, so it must
  // change together with them.
  long long pid() const override { return 4242; }

  // What the last look sees of a command that stayed after its signal.
  bool runs_at_last_look = true;

  struct Given {
    int signo;
    Reach reach;
    bool kept_proof_only;
    // Lets whole vectors be compared, so a missing, extra or reordered signal fails a test just as
    // a wrong one does.
    bool operator==(const Given&) const = default;
  };
  std::vector<Given> given;

 private:
  bool reached_;
  std::vector<std::pair<int, Aftermath>> answers_;
};

// The part of an EndLine that the tests compare, with the equality that EXPECT_EQ needs.
struct Line {
  Level level;
  std::string message;
  bool operator==(const Line&) const = default;
};

std::vector<Line> linesOf(const EndOutcome& outcome) {
  std::vector<Line> lines;
  for (const EndLine& line : outcome.lines) lines.push_back({line.level, line.message});
  return lines;
}

// The end as the run drives it: the command given its side, then, once the
// stream is over, the last look and the lines.
EndOutcome endWith(const EndFacts& facts, ScriptedCommand& command) {
  // The signals must be given first, because concludeEnd takes their result. The plan comes from
  // the facts alone, before anything is known of how the command reacts.
  const CommandGiven given = giveCommandItsEnd(planEnd(facts).command, command);
  return concludeEnd(facts, given, command);
}

// Every way a run ends: why × TTY or not × what the command does → what it
// is given, the lines, the status.
TEST(ConcludeEnd, EachReasonGivesItsHangUpLinesAndStatus) {
  using G = ScriptedCommand::Given;
  // The error put in the facts ("cause") is no part of the message, so the line reads the same
  // whatever broke the stream.
  const Line pump_failed{Level::fatal, "Error hijack output"};
  const Line left{Level::warn, "The command is left running as process 4242"};
  const Line stream_ended{Level::warn, "The stream ended while the command still runs"};
  const Line unknown{Level::error, "The command's exit status is unknown: it may still run"};
  // One row of the table. signo is 0 unless a termination signal is the reason, and reached stands
  // last with a default so that only the remote rows have to name it.
  struct Case {
    const char* name;
    EndReason reason;
    bool tty;
    int signo;
    std::vector<std::pair<int, Aftermath>> command_does;
    std::vector<G> given;
    std::vector<Line> lines;
    // Used twice: handed in as the command's own status and expected back as the run's. The row
    // that exits with 3 shows a code passed through unchanged.
    int status;
    bool reached = true;
  };
  // Read the rows in groups. An end without a signal of its own gives SIGHUP to the terminal with
  // a TTY and SIGPIPE to the group without one. A survived SIGTERM on a TTY is followed by SIGHUP,
  // but a survived SIGHUP, or any survived signal without a TTY, is followed by nothing. The "left
  // running" line stands before the hijack error, yet after the "stream ended" and "status is
  // unknown" lines.
  const Case cases[] = {
      {"exited with 3", EndReason::command_exited, true, 0, {}, {}, {}, 3},
      {"exited with 0, no TTY", EndReason::command_exited, false, 0, {}, {}, {}, 0},
      {"detached: it runs on", EndReason::detached, true, 0, {}, {}, {pump_failed}, 1},
      {"TERM, TTY, it dies",
       EndReason::termination_signal,
       true,
       SIGTERM,
       {},
       {{SIGTERM, Reach::terminal, false}},
       {},
       1},
      {"TERM, TTY, an interactive shell ignores it: the terminal hangs up",
       EndReason::termination_signal,
       true,
       SIGTERM,
       {{SIGTERM, Aftermath::ignores}},
       {{SIGTERM, Reach::terminal, false}, {SIGHUP, Reach::terminal, false}},
       {},
       1},
      {"TERM, TTY, it ignores TERM and HUP: left running",
       EndReason::termination_signal,
       true,
       SIGTERM,
       {{SIGTERM, Aftermath::ignores}, {SIGHUP, Aftermath::ignores}},
       {{SIGTERM, Reach::terminal, false}, {SIGHUP, Reach::terminal, false}},
       {left},
       1},
      {"TERM, TTY, a trap that runs on: its terminal hangs up, and it goes",
       EndReason::termination_signal,
       true,
       SIGTERM,
       {{SIGTERM, Aftermath::still_runs}},
       {{SIGTERM, Reach::terminal, false}, {SIGHUP, Reach::terminal, false}},
       {},
       1},
      {"TERM, TTY, it survives the hang-up too: left running, said",
       EndReason::termination_signal,
       true,
       SIGTERM,
       {{SIGTERM, Aftermath::still_runs}, {SIGHUP, Aftermath::still_runs}},
       {{SIGTERM, Reach::terminal, false}, {SIGHUP, Reach::terminal, false}},
       {left},
       1},
      {"HUP, TTY, ignored: never a second HUP",
       EndReason::termination_signal,
       true,
       SIGHUP,
       {{SIGHUP, Aftermath::ignores}},
       {{SIGHUP, Reach::terminal, false}},
       {left},
       1},
      {"TERM, no TTY: the whole job",
       EndReason::termination_signal,
       false,
       SIGTERM,
       {},
       {{SIGTERM, Reach::group, false}},
       {},
       1},
      {"INT, no TTY, ignored: left running",
       EndReason::termination_signal,
       false,
       SIGINT,
       {{SIGINT, Aftermath::ignores}},
       {{SIGINT, Reach::group, false}},
       {left},
       1},
      {"TERM, remote engine: nothing reached",
       EndReason::termination_signal,
       false,
       SIGTERM,
       {},
       {{SIGTERM, Reach::group, false}},
       {},
       1,
       false},
      {"output broken, no TTY: SIGPIPE to the job",
       EndReason::output_failed,
       false,
       0,
       {},
       {{SIGPIPE, Reach::group, false}},
       {pump_failed},
       1},
      {"output broken, PIPE ignored: said before the report",
       EndReason::output_failed,
       false,
       0,
       {{SIGPIPE, Aftermath::ignores}},
       {{SIGPIPE, Reach::group, false}},
       {left, pump_failed},
       1},
      {"output broken, TTY: the terminal hangs up",
       EndReason::output_failed,
       true,
       0,
       {},
       {{SIGHUP, Reach::terminal, false}},
       {pump_failed},
       1},
      {"stream cut, TTY",
       EndReason::stream_failed,
       true,
       0,
       {},
       {{SIGHUP, Reach::terminal, false}},
       {pump_failed},
       1},
      {"stream cut, TTY, HUP ignored",
       EndReason::stream_failed,
       true,
       0,
       {{SIGHUP, Aftermath::ignores}},
       {{SIGHUP, Reach::terminal, false}},
       {left, pump_failed},
       1},
      {"stream ended, command runs, no TTY",
       EndReason::stream_ended_early,
       false,
       0,
       {},
       {{SIGPIPE, Reach::group, false}},
       {stream_ended},
       1},
      {"stream ended, command stays",
       EndReason::stream_ended_early,
       true,
       0,
       {{SIGHUP, Aftermath::still_runs}},
       {{SIGHUP, Reach::terminal, false}},
       {stream_ended, left},
       1},
      {"engine lost: the kept proof only",
       EndReason::exit_status_unknown,
       true,
       0,
       {},
       {{SIGHUP, Reach::terminal, true}},
       {unknown},
       1},
      {"engine lost, nothing kept (remote)",
       EndReason::exit_status_unknown,
       false,
       0,
       {},
       {{SIGPIPE, Reach::group, true}},
       {unknown},
       1,
       false},
      {"engine lost, command stays",
       EndReason::exit_status_unknown,
       false,
       0,
       {{SIGPIPE, Aftermath::ignores}},
       {{SIGPIPE, Reach::group, true}},
       {unknown, left},
       1},
  };
  for (const Case& c : cases) {
    // A fresh command for each row, so given starts empty and holds that row's signals alone.
    ScriptedCommand command(c.reached, c.command_does);
    EndFacts facts;
    facts.reason = c.reason;
    facts.tty = c.tty;
    facts.signo = c.signo;
    facts.command_status = c.status;
    // Set for every row, also those where the command exited and no line is expected: the reason
    // decides whether something is said, not the presence of an error.
    facts.error = Error("cause");
    EndOutcome outcome = endWith(facts, command);
    EXPECT_EQ(command.given, c.given) << c.name;
    EXPECT_EQ(linesOf(outcome), c.lines) << c.name;
    EXPECT_EQ(outcome.status, c.status) << c.name;
    EXPECT_FALSE(outcome.report_last) << c.name;
  }
}

// A fatal report's own line comes last, after what is said of a command
// left running.
TEST(ConcludeEnd, AFatalReportHangsUpAndKeepsItsLineForLast) {
  for (bool tty : {true, false}) {
    // Answers just the one signal expected for this kind of console. Were another sent after it,
    // the command would count as gone and the "left running" line would be missing.
    ScriptedCommand command(true, {{tty ? SIGHUP : SIGPIPE, Aftermath::still_runs}});
    EndFacts facts;
    facts.reason = EndReason::fatal_report;
    facts.tty = tty;
    EndOutcome outcome = endWith(facts, command);
    using G = ScriptedCommand::Given;
    EXPECT_EQ(command.given, (std::vector<G>{tty ? G{SIGHUP, Reach::terminal, false}
                                                 : G{SIGPIPE, Reach::group, false}}));
    // The fatal report is not among the lines. report_last marks that it is still to come.
    EXPECT_EQ(linesOf(outcome),
              (std::vector<Line>{{Level::warn, "The command is left running as process 4242"}}));
    EXPECT_TRUE(outcome.report_last);
    EXPECT_EQ(outcome.status, 1);
  }
  // Before the engine has started the command (the attach failed) there is
  // nothing to hang up.
  ScriptedCommand command(true, {});
  EndFacts facts;
  facts.reason = EndReason::fatal_report;
  // The loop above leaves this field alone and still sees a signal, so a started command is the
  // default and the attach failure has to be stated.
  facts.command_started = false;
  EndOutcome outcome = endWith(facts, command);
  // This command can be reached and would answer, so an empty list means that no signal was even
  // tried.
  EXPECT_TRUE(command.given.empty());
  EXPECT_TRUE(outcome.lines.empty());
  EXPECT_EQ(outcome.status, 1);
}

// What stays is decided at the last look, after the stream: a command that
// outlived its signal's first watch but has ended since gets no line, and
// the record's stays says the same as the lines.
TEST(ConcludeEnd, WhatStaysIsDecidedAtTheLastLook) {
  struct Case {
    const char* name;
    bool reached;
    Aftermath after;
    bool runs_at_last_look;
    // Nothing when no command stays, the process number as text when one does, and "unknown" when
    // it could not be reached to find out.
    std::optional<std::string> stays;
    std::size_t lines;
  };
  // The last look counts only for a command that survived its signal. "gone at once" has
  // runs_at_last_look true and still leaves nothing behind, and the unreached command gets
  // "unknown" but no line.
  const std::vector<Case> cases = {
      {"ended after the watch, before the last look", true, Aftermath::still_runs, false,
       std::nullopt, 0},
      {"still runs at the last look", true, Aftermath::still_runs, true, "4242", 1},
      {"ignores the signal and runs", true, Aftermath::ignores, true, "4242", 1},
      {"gone at once", true, Aftermath::gone, true, std::nullopt, 0},
      {"never reached (remote engine)", false, Aftermath::gone, true, "unknown", 0},
  };
  for (const Case& c : cases) {
    ScriptedCommand command(c.reached, {{SIGTERM, c.after}});
    command.runs_at_last_look = c.runs_at_last_look;
    EndFacts facts;
    facts.reason = EndReason::termination_signal;
    // tty keeps its default, and the expectations rely on that meaning no TTY. With one, SIGHUP
    // would follow SIGTERM, and this command, which has no answer for it, would be gone instead of
    // staying as 4242.
    facts.signo = SIGTERM;
    EndOutcome outcome = endWith(facts, command);
    EXPECT_EQ(outcome.stays, c.stays) << c.name;
    EXPECT_EQ(outcome.lines.size(), c.lines) << c.name;
    EXPECT_EQ(outcome.status, 1) << c.name;
  }
}

// Why a failed stream ended, by the error's kind.
TEST(PumpFailed, TheErrorsKindNamesTheReason) {
  EXPECT_EQ(pumpFailed(detachError(), true).reason, EndReason::detached);
  EXPECT_EQ(
      pumpFailed(Error("write /dev/stdout: broken pipe", ErrorKind::console_output), false).reason,
      EndReason::output_failed);
  // An error made without a kind falls to stream_failed, and its text must survive into the facts.
  EndFacts cut = pumpFailed(Error("read: unexpected EOF"), false);
  EXPECT_EQ(cut.reason, EndReason::stream_failed);
  // An ASSERT, since the next line dereferences the error.
  ASSERT_TRUE(cut.error);
  EXPECT_EQ(cut.error->text(), "read: unexpected EOF");
}

// A TLS stream cut without its close_notify fails the run whatever the
// engine says of the command, and the line carries what it says.
TEST(CutStreamWithStatus, FailsAndSaysWhatTheEngineReports) {
  // The kind is what earns the close_notify line checked below. The same text without a kind is an
  // ordinary failed stream.
  const Error cut("read: unexpected EOF", ErrorKind::tls_truncated);
  engine::ExecInspect exited;
  exited.Running = false;
  exited.ExitCode = 0;
  engine::ExecInspect running;
  running.Running = true;
  struct Case {
    Result<engine::ExecInspect> inspected;
    std::string said;
  };
  // Three answers to one inspection: ended, still running, and the inspection itself failing, in
  // which case its own error text is carried along.
  const Case cases[] = {
      {exited, "; the engine reports exit status 0"},
      {running, "; the engine reports the command still running"},
      {Error("EOF"), "; the command's exit status is unknown: EOF"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.said);
    EndFacts facts = cutStreamWithStatus(cut, c.inspected, false);
    ASSERT_TRUE(facts.error);
    // The engine's answer is appended to the cut's text, as in "read: unexpected EOF; the engine
    // reports exit status 0".
    EXPECT_EQ(facts.error->text(), "read: unexpected EOF" + c.said);
    EndPlan plan = planEnd(facts);
    // Holds for the first row too: a reported exit status of 0 must not turn output that may be
    // incomplete into a success.
    EXPECT_EQ(plan.status, 1);
    ASSERT_TRUE(plan.line);
    EXPECT_EQ(plan.line->level, Level::fatal);
    EXPECT_EQ(plan.line->message,
              "The engine's TLS stream ended without close_notify: the output may be incomplete");
  }
}

// What one inspection after the stream tells: the code, an unknown end, or
// ask again while the command runs and patience lasts.
TEST(ExitStatusFrom, OneInspectionAfterTheStream) {
  // Takes an optional wide integer so that a missing code and codes outside 0 to 255 can be
  // scripted as well.
  auto ended = [](std::optional<long long> code) {
    engine::ExecInspect inspected;
    inspected.Running = false;
    inspected.ExitCode = code;
    return Result<engine::ExecInspect>(inspected);
  };
  engine::ExecInspect running;
  running.Running = true;
  struct Case {
    const char* name;
    Result<engine::ExecInspect> inspected;
    bool patience_over;
    std::optional<EndReason> reason;  // nothing: ask again
    int status;
  };
  // 255 is the largest code taken as it is. A process status keeps only eight bits, so 256 passed
  // on would read as 0, a success, and -1 as 255. Both become an unknown status with 1 instead.
  // patience_over matters just for the command that still runs: false gives no facts, true ends
  // the run early.
  const Case cases[] = {
      {"exited 0", ended(0), false, EndReason::command_exited, 0},
      {"exited 255", ended(255), false, EndReason::command_exited, 255},
      {"no code", ended(std::nullopt), false, EndReason::exit_status_unknown, 1},
      {"a code no process exits with", ended(256), false, EndReason::exit_status_unknown, 1},
      {"negative", ended(-1), false, EndReason::exit_status_unknown, 1},
      {"the engine is gone", Result<engine::ExecInspect>(Error("EOF")), false,
       EndReason::exit_status_unknown, 1},
      {"still runs: again", Result<engine::ExecInspect>(running), false, std::nullopt, 0},
      {"still runs, patience over", Result<engine::ExecInspect>(running), true,
       EndReason::stream_ended_early, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<EndFacts> facts = exitStatusFrom(c.inspected, true, c.patience_over);
    // Presence is compared first because the reason is dereferenced below. A mismatch stops the
    // whole test, not just this row.
    ASSERT_EQ(facts.has_value(), c.reason.has_value());
    if (!facts) continue;
    EXPECT_EQ(facts->reason, *c.reason);
    // The status is read through planEnd, so this covers both the code stored in the facts and
    // what the plan makes of it.
    EXPECT_EQ(planEnd(*facts).status, c.status);
  }
}

}  // namespace
}  // namespace vornex::run
