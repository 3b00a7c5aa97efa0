#include "src/signals/signal_policy.hpp"

#include <signal.h>

#include <algorithm>

namespace vornex {

const std::vector<SignalRule>& signalPolicy() {
  // The timer and I/O notification signals (ALRM, VTALRM, PROF, IO), power
  // failure, the coprocessor's stack fault and the CPU time limit's warning
  // (XCPU) would end the launcher by their default action with the terminal
  // raw and the command left running; they end the run the way SIGTERM does
  // instead.  A write beyond the file size limit fails with
  // EFBIG, which the writer reports, rather than SIGXFSZ killing the process.
  // Left out on purpose: the faults of the launcher itself (SEGV, BUS, FPE,
  // ILL, TRAP, SYS, ABRT) keep their default so they still dump core; KILL
  // and STOP cannot be taken; CHLD and URG are ignored by default; the
  // real-time signals are nobody's but their senders'.
  static const std::vector<SignalRule> policy = {
      {SIGUSR1, SignalRole::pass_on},  {SIGUSR2, SignalRole::pass_on},
      {SIGHUP, SignalRole::end_run},   {SIGINT, SignalRole::end_run},
      {SIGQUIT, SignalRole::end_run},  {SIGTERM, SignalRole::end_run},
      {SIGALRM, SignalRole::end_run},  {SIGVTALRM, SignalRole::end_run},
      {SIGPROF, SignalRole::end_run},  {SIGIO, SignalRole::end_run},
      {SIGPWR, SignalRole::end_run},   {SIGSTKFLT, SignalRole::end_run},
      {SIGXCPU, SignalRole::end_run},  {SIGWINCH, SignalRole::window_change},
      {SIGTSTP, SignalRole::job_stop}, {SIGTTIN, SignalRole::job_stop},
      {SIGTTOU, SignalRole::job_stop}, {SIGCONT, SignalRole::job_continue},
      {SIGPIPE, SignalRole::ignore},   {SIGXFSZ, SignalRole::ignore},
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
