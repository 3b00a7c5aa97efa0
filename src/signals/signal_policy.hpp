#pragma once
// What the launcher does with each signal it takes, in one table.  A signal
// the launcher was started with ignored stays ignored (nohup, a script's
// background job, a parent that wants no interruption): it is neither caught
// nor passed on, as a shell or a local command would leave it.

#include <initializer_list>
#include <string_view>
#include <vector>

namespace vornex {

enum class SignalRole {
  pass_on,        // to the command's process; the run goes on
  end_run,        // passed on, then the run ends with status 1
  window_change,  // the window's size is sent again
  job_stop,       // the console's modes are put back, then the launcher stops
  job_continue,   // raw mode and the size come back in the foreground
  ignore,         // never acts on the launcher (a broken pipe, a file too large: error values)
};

struct SignalRule {
  int signo;
  SignalRole role;
};

// The whole policy.  Signals not listed keep their default actions: the
// launcher's own faults (SEGV, BUS, FPE, ILL, TRAP, SYS, ABRT), KILL and
// STOP, CHLD, URG, XCPU and the real-time signals.
const std::vector<SignalRule>& signalPolicy();

// The role of signo in the policy, if it has one.
const SignalRule* signalRule(int signo);

// The dispositions the launcher found at its start, read once before any
// thread exists.
class StartingDispositions {
 public:
  // Reads them now for every signal of the policy.
  static StartingDispositions read();
  // For tests: these signals were ignored.
  explicit StartingDispositions(std::initializer_list<int> ignored) : ignored_(ignored) {}
  StartingDispositions() = default;  // none ignored

  bool ignored(int signo) const;

  // The signals of role that the launcher takes: those of the policy, less
  // the ones it was started with ignored.
  std::vector<int> taken(SignalRole role) const;

 private:
  std::vector<int> ignored_;
};

}  // namespace vornex
