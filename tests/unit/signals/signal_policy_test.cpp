#include "src/signals/signal_policy.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <vector>

namespace vornex {
namespace {

// Each signal has one role, and what the launcher was started with ignored
// is taken for none.
TEST(SignalPolicy, TakesEveryRoleLessWhatWasIgnoredAtStart) {
  const StartingDispositions none{};
  const StartingDispositions nohup{SIGHUP};
  const StartingDispositions background_job{SIGINT, SIGQUIT};
  struct Case {
    const StartingDispositions& start;
    SignalRole role;
    std::vector<int> taken;
  };
  const Case cases[] = {
      {none, SignalRole::end_run, {SIGHUP, SIGINT, SIGQUIT, SIGTERM}},
      {nohup, SignalRole::end_run, {SIGINT, SIGQUIT, SIGTERM}},
      {background_job, SignalRole::end_run, {SIGHUP, SIGTERM}},
      {none, SignalRole::pass_on, {SIGUSR1, SIGUSR2}},
      {none, SignalRole::job_stop, {SIGTSTP, SIGTTIN, SIGTTOU}},
      {none, SignalRole::window_change, {SIGWINCH}},
  };
  for (const Case& c : cases) EXPECT_EQ(c.start.taken(c.role), c.taken);
  for (const SignalRule& rule : signalPolicy()) {
    EXPECT_EQ(signalRule(rule.signo), &rule);
  }
  EXPECT_EQ(signalRule(SIGKILL), nullptr);
}

}  // namespace
}  // namespace vornex
