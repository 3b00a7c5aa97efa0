#include "src/signals/signal_policy.hpp"

#include <signal.h>

#include <algorithm>

namespace vornex {

const std::vector<SignalRule>& signalPolicy() {
  static const std::vector<SignalRule> policy = {
      {SIGUSR1, SignalRole::pass_on},        {SIGUSR2, SignalRole::pass_on},
      {SIGHUP, SignalRole::end_run},         {SIGINT, SignalRole::end_run},
      {SIGQUIT, SignalRole::end_run},        {SIGTERM, SignalRole::end_run},
      {SIGWINCH, SignalRole::window_change}, {SIGTSTP, SignalRole::job_stop},
      {SIGTTIN, SignalRole::job_stop},       {SIGTTOU, SignalRole::job_stop},
      {SIGCONT, SignalRole::job_continue},   {SIGPIPE, SignalRole::ignore},
  };
  return policy;
}

const SignalRule* signalRule(int signo) {
  const auto& policy = signalPolicy();
  auto found = std::find_if(policy.begin(), policy.end(),
                            [&](const SignalRule& rule) { return rule.signo == signo; });
  return found == policy.end() ? nullptr : &*found;
}

StartingDispositions StartingDispositions::read() {
  StartingDispositions dispositions;
  for (const SignalRule& rule : signalPolicy()) {
    struct sigaction current {};
    if (::sigaction(rule.signo, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) {
      dispositions.ignored_.push_back(rule.signo);
    }
  }
  return dispositions;
}

bool StartingDispositions::ignored(int signo) const {
  return std::find(ignored_.begin(), ignored_.end(), signo) != ignored_.end();
}

std::vector<int> StartingDispositions::taken(SignalRole role) const {
  std::vector<int> signals;
  for (const SignalRule& rule : signalPolicy()) {
    if (rule.role == role && !ignored(rule.signo)) signals.push_back(rule.signo);
  }
  return signals;
}

}  // namespace vornex
