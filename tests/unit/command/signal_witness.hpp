#pragma once
// A child process that stands in for the command's process in tests.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <optional>
#include <vector>

#include "src/base/unique_fd.hpp"

namespace vornex::command::test {

inline constexpr int kWitnessPatienceMs = 5000;

// A child process that stands in for the exec's process: it takes the given
// signals (blocked, so none of them can kill it) for a while and reports each
// one it takes on a pipe, then exits.
class SignalWitness {
 public:
  // The child stops listening after listen_ms or once it has taken
  // stop_after signals; with own_group it leads a process group of its own.
  SignalWitness(std::vector<int> signals, int listen_ms, int stop_after = 1,
                bool own_group = false) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    sigset_t set;
    sigemptyset(&set);
    for (int signo : signals) sigaddset(&set, signo);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the parent has threads.
      ::close(report[0]);
      if (own_group) ::setpgid(0, 0);
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
      char ready = 'r';
      if (::write(report[1], &ready, 1) != 1) ::_exit(2);
      struct timespec left = {listen_ms / 1000, (listen_ms % 1000) * 1000000L};
      for (int count = 0; count < stop_after; ++count) {
        siginfo_t info;
        int signo = ::sigtimedwait(&set, &info, &left);
        if (signo < 0) ::_exit(0);
        char taken = static_cast<char>(signo);
        if (::write(report[1], &taken, 1) != 1) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = UniqueFd(report[0]);
    char ready = 0;
    ready_ = ::read(report_.get(), &ready, 1) == 1 && ready == 'r';
  }
  ~SignalWitness() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

  // The signals the child took until it stopped listening.
  std::vector<int> taken() {
    std::vector<int> signals;
    char signo;
    struct pollfd wait_for = {report_.get(), POLLIN, 0};
    while (::poll(&wait_for, 1, kWitnessPatienceMs) == 1 && ::read(report_.get(), &signo, 1) == 1) {
      signals.push_back(signo);
    }
    return signals;
  }

  // Waits for the next signal the child takes.
  std::optional<int> next() {
    char signo;
    struct pollfd wait_for = {report_.get(), POLLIN, 0};
    if (::poll(&wait_for, 1, kWitnessPatienceMs) == 1 && ::read(report_.get(), &signo, 1) == 1) {
      return signo;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
  bool ready_ = false;
};

}  // namespace vornex::command::test
