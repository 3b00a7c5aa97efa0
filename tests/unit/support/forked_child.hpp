#pragma once
// A test body run in a child process of its own, for what must not touch the
// test program: signal masks and dispositions, resource limits, stops.  The
// child prints the failures of its checks to standard error and exits with 0
// when there were none, 1 otherwise (or with the status the body chooses by
// calling std::_Exit).  The parent waits for it with a bound and kills a
// child still there when the object goes.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <string.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

namespace vornex::test_support {

class ForkedChild {
 public:
  template <class Body>
  explicit ForkedChild(Body body) {
    std::fflush(nullptr);
    pid_ = ::fork();
    if (pid_ == 0) runAndExit(body);
  }
  ~ForkedChild() {
    if (pid_ > 0 && !ended_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  ForkedChild(const ForkedChild&) = delete;
  ForkedChild& operator=(const ForkedChild&) = delete;

  pid_t pid() const { return pid_; }

  // The child's next change of state within timeout, as waitpid(2) reports it
  // with options (WUNTRACED to see a stop); std::nullopt when none came.
  std::optional<int> waitFor(std::chrono::milliseconds timeout, int options = 0) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      int status = 0;
      pid_t changed = ::waitpid(pid_, &status, options | WNOHANG);
      if (changed == pid_) {
        ended_ = WIFEXITED(status) || WIFSIGNALED(status);
        return status;
      }
      if (changed < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
  }

 private:
  template <class Body>
  [[noreturn]] static void runAndExit(Body& body) {
    ::testing::TestPartResultArray results;
    {
      ::testing::ScopedFakeTestPartResultReporter collect(
          ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
      body();
    }
    for (int i = 0; i < results.size(); ++i) {
      const ::testing::TestPartResult& result = results.GetTestPartResult(i);
      std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                   result.line_number(), result.summary());
    }
    std::_Exit(results.size() == 0 ? 0 : 1);
  }

  pid_t pid_ = -1;
  bool ended_ = false;
};

// A waitpid status in words, for checks that read well when they fail:
// "exited 0", "killed by SIGXFSZ", "stopped by SIGTSTP", "no change".
inline std::string describeWaitStatus(std::optional<int> status) {
  if (!status) return "no change";
  auto name = [](int signo) {
    const char* abbreviation = ::sigabbrev_np(signo);
    return abbreviation ? std::string("SIG") + abbreviation : std::to_string(signo);
  };
  if (WIFEXITED(*status)) return "exited " + std::to_string(WEXITSTATUS(*status));
  if (WIFSIGNALED(*status)) return "killed by " + name(WTERMSIG(*status));
  if (WIFSTOPPED(*status)) return "stopped by " + name(WSTOPSIG(*status));
  return "continued";
}

}  // namespace vornex::test_support
