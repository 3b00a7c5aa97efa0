#include "src/base/threads.hpp"

#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <vector>

#include "support/forked_child.hpp"

namespace vornex::sys {
namespace {

using test_support::describeWaitStatus;
using test_support::ForkedChild;

constexpr std::chrono::milliseconds kPatience{5000};
// The child's status when the system let it start a thread all the same.
constexpr int kNotProvoked = 77;

// The signals a thread's mask can hold: all but KILL and STOP, and less the
// two glibc keeps for itself between the classic and the real-time ones.
std::vector<int> blockableSignals() {
  std::vector<int> signals;
  for (int signo = 1; signo <= 31; ++signo) {
    if (signo != SIGKILL && signo != SIGSTOP) signals.push_back(signo);
  }
  for (int signo = SIGRTMIN; signo <= SIGRTMAX; ++signo) signals.push_back(signo);
  return signals;
}

std::vector<int> blockedHere() {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  std::vector<int> blocked;
  for (int signo : blockableSignals()) {
    if (sigismember(&mask, signo) == 1) blocked.push_back(signo);
  }
  return blocked;
}

TEST(StartQuietThread, RunsTheBodyWithEverySignalBlockedAndLeavesTheCallerAsItWas) {
  const std::vector<int> callers = blockedHere();
  std::vector<int> threads;
  Result<std::thread> started = startQuietThread([&] { threads = blockedHere(); });
  ASSERT_TRUE(started.ok()) << started.error().text();
  started->join();
  EXPECT_EQ(threads, blockableSignals());
  EXPECT_EQ(blockedHere(), callers);
}

// Under a pids limit the system refuses new threads with EAGAIN; a process
// limit of 0 for an unprivileged user provokes the same refusal here.
TEST(StartQuietThread, ARefusedThreadIsAnErrorValue) {
  ForkedChild child([] {
    if (::getuid() == 0) {
      const struct passwd* nobody = ::getpwnam("nobody");
      uid_t uid = nobody != nullptr ? nobody->pw_uid : 65534;
      gid_t gid = nobody != nullptr ? nobody->pw_gid : 65534;
      if (::setgid(gid) != 0 || ::setuid(uid) != 0) std::_Exit(kNotProvoked);
    }
    struct rlimit none {};
    if (::setrlimit(RLIMIT_NPROC, &none) != 0) std::_Exit(kNotProvoked);
    const std::vector<int> callers = blockedHere();
    Result<std::thread> started = startQuietThread([] {});
    if (started.ok()) {
      started->join();
      std::_Exit(kNotProvoked);
    }
    EXPECT_EQ(started.error().text(), "cannot start a thread: resource temporarily unavailable");
    EXPECT_EQ(blockedHere(), callers);
  });
  std::string ended = describeWaitStatus(child.waitFor(kPatience));
  if (ended == "exited " + std::to_string(kNotProvoked)) {
    GTEST_SKIP() << "the system starts threads beyond RLIMIT_NPROC here";
  }
  EXPECT_EQ(ended, "exited 0");
}

}  // namespace
}  // namespace vornex::sys
