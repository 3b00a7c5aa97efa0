#include "src/signals/signal_policy.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <vector>

namespace vornex {
namespace {

// Each signal has one role, and what the launcher was started with ignored
// is taken for none.
TEST(SignalPolicy, TakesEveryRoleLessWhatWasIgnoredAtStart) {
  const StartingDispositions none{};
  const StartingDispositions nohup{SIGHUP};
  const StartingDispositions background_job{SIGINT, SIGQUIT};
  const StartingDispositions no_timers{SIGALRM, SIGPROF};
  struct Case {
    const StartingDispositions& start;
    SignalRole role;
    std::vector<int> taken;
  };
  const Case cases[] = {
      {none,
       SignalRole::end_run,
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT,
        SIGXCPU}},
      {nohup,
       SignalRole::end_run,
       {SIGINT, SIGQUIT, SIGTERM, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU}},
      {background_job,
       SignalRole::end_run,
       {SIGHUP, SIGTERM, SIGALRM, SIGVTALRM, SIGPROF, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU}},
      {no_timers,
       SignalRole::end_run,
       {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGVTALRM, SIGIO, SIGPWR, SIGSTKFLT, SIGXCPU}},
      {none, SignalRole::pass_on, {SIGUSR1, SIGUSR2}},
      {none, SignalRole::job_stop, {SIGTSTP, SIGTTIN, SIGTTOU}},
      {none, SignalRole::job_continue, {SIGCONT}},
      {none, SignalRole::window_change, {SIGWINCH}},
      {none, SignalRole::ignore, {SIGPIPE, SIGXFSZ}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.start.taken(c.role), c.taken);
  for (const SignalRule& rule : signalPolicy()) {
    EXPECT_EQ(signalRule(rule.signo), &rule);
  }
}

// Every classic signal is either in the table or left alone on purpose: the
// launcher's own faults still dump core, KILL and STOP cannot be taken, and
// those ignored or meant to end the process by default keep that default.
TEST(SignalPolicy, LeavesAloneOnlyWhatMustKeepItsDefault) {
  const std::vector<int> left_alone = {SIGSEGV, SIGBUS,  SIGFPE,  SIGILL,  SIGTRAP, SIGSYS,
                                       SIGABRT, SIGKILL, SIGSTOP, SIGCHLD, SIGURG};
  // Linux numbers the classic signals 1 to 31; glibc keeps 32 and 33.
  for (int signo = 1; signo <= 31; ++signo) {
    bool expected_alone =
        std::find(left_alone.begin(), left_alone.end(), signo) != left_alone.end();
    EXPECT_EQ(signalRule(signo) == nullptr, expected_alone) << ::sigabbrev_np(signo);
  }
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) EXPECT_EQ(signalRule(signo), nullptr);
}

}  // namespace
}  // namespace vornex
