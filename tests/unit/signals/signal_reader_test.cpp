#include "src/signals/signal_reader.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <optional>

#include "src/base/sys.hpp"
#include "src/base/unique_fd.hpp"
#include "support/forked_child.hpp"

namespace vornex {
namespace {

using std::chrono::milliseconds;
using test_support::describeWaitStatus;
using test_support::ForkedChild;

// Long enough for a loaded machine; only waits that expect something use it.
constexpr milliseconds kPatience{5000};

// The next signal the reader has, waiting for one up to kPatience.
std::optional<int> nextWithin(SignalReader& reader) {
  struct pollfd ready {
    reader.fd(), POLLIN, 0
  };
  if (sys::retryOnInterrupt([&] { return ::poll(&ready, 1, kPatience.count()); }) != 1) {
    return std::nullopt;
  }
  return reader.next();
}

bool blockedHere(int signo) {
  sigset_t mask;
  ::pthread_sigmask(SIG_SETMASK, nullptr, &mask);
  return sigismember(&mask, signo) == 1;
}

void (*handlerOf(int signo))(int) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current.sa_handler;
}

void blockHere(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int signo : signals) sigaddset(&set, signo);
  ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void doNothing(int) {}

// A parent may start the launcher with signals blocked: the run's own ones
// are read all the same (also one sent before the reader opened), the others
// act as usual again, and everything is put back when the reader goes.
TEST(SignalReader, ReadsWhatTheParentBlockedAndPutsTheMaskBack) {
  ForkedChild child([] {
    blockHere({SIGTERM, SIGSEGV});
    ::signal(SIGUSR2, doNothing);
    ::kill(::getpid(), SIGTERM);
    {
      Result<SignalReader> reader = SignalReader::open(StartingDispositions::read());
      ASSERT_TRUE(reader.ok()) << reader.error().text();
      EXPECT_EQ(nextWithin(*reader), SIGTERM);

      EXPECT_FALSE(blockedHere(SIGSEGV));
      for (int signo : {SIGTERM, SIGINT, SIGUSR1, SIGUSR2, SIGWINCH, SIGTSTP, SIGCONT, SIGALRM}) {
        EXPECT_TRUE(blockedHere(signo)) << signo;
        EXPECT_EQ(handlerOf(signo), SIG_DFL) << signo;
      }
      EXPECT_FALSE(blockedHere(SIGPIPE));
      EXPECT_EQ(handlerOf(SIGPIPE), SIG_IGN);
      EXPECT_EQ(handlerOf(SIGXFSZ), SIG_IGN);

      // Process-directed, and as the job-control stops go: queued, not acted on.
      for (int signo : {SIGUSR2, SIGTTIN, SIGCONT, SIGHUP}) {
        ::kill(::getpid(), signo);
        EXPECT_EQ(nextWithin(*reader), signo);
      }
      EXPECT_EQ(reader->next(), std::nullopt);
    }
    EXPECT_TRUE(blockedHere(SIGSEGV));
    EXPECT_TRUE(blockedHere(SIGTERM));
    EXPECT_FALSE(blockedHere(SIGINT));
    EXPECT_EQ(handlerOf(SIGUSR2), &doNothing);
  });
  EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience)), "exited 0");
}

// nohup, a script's background job: a signal ignored at start is neither
// blocked (a blocked signal is queued even when ignored) nor read.
TEST(SignalReader, LeavesWhatWasIgnoredAtStartIgnored) {
  ForkedChild child([] {
    ::signal(SIGHUP, SIG_IGN);
    blockHere({SIGHUP});
    Result<SignalReader> reader = SignalReader::open(StartingDispositions::read());
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    EXPECT_FALSE(blockedHere(SIGHUP));
    EXPECT_EQ(handlerOf(SIGHUP), SIG_IGN);
    ::kill(::getpid(), SIGHUP);
    ::kill(::getpid(), SIGINT);
    EXPECT_EQ(nextWithin(*reader), SIGINT);
    EXPECT_EQ(reader->next(), std::nullopt);
  });
  EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience)), "exited 0");
}

// A write beyond the file size limit is an error the writer reports; by
// default SIGXFSZ would end the process with a core dump.
TEST(SignalReader, AWritePastTheFileSizeLimitFailsWithoutEndingTheProcess) {
  ForkedChild child([] {
    Result<SignalReader> reader = SignalReader::open(StartingDispositions::read());
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    char path[] = "/tmp/vornex-fsize-XXXXXX";
    UniqueFd file(::mkostemp(path, O_CLOEXEC));
    ASSERT_TRUE(file.valid());
    ::unlink(path);
    struct rlimit limit {};
    ::getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 4;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &limit), 0);
    Status written = sys::writeAll(file.get(), "0123456789");
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text(), sys::reasonText(EFBIG));
    EXPECT_EQ(reader->next(), std::nullopt);
  });
  EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience)), "exited 0");
}

// The shell sees the job stopped by the very signal the user typed, and the
// signal is read again once the job is continued.
TEST(SignalReader, StopProcessStopsWithTheSignalAndReturnsWhenContinued) {
  ForkedChild child([] {
    // A group of its own whose parent is in another group of the session:
    // not orphaned, so the stop signals act.
    ASSERT_EQ(::setpgid(0, 0), 0);
    Result<SignalReader> reader = SignalReader::open(StartingDispositions::read());
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    ASSERT_TRUE(reader->stopProcess(SIGTSTP).ok());
    EXPECT_EQ(nextWithin(*reader), SIGCONT);
    ::kill(::getpid(), SIGTSTP);
    EXPECT_EQ(nextWithin(*reader), SIGTSTP);
    EXPECT_EQ(reader->next(), std::nullopt);
  });
  ASSERT_EQ(describeWaitStatus(child.waitFor(kPatience, WUNTRACED)), "stopped by SIGTSTP");
  ASSERT_EQ(::kill(child.pid(), SIGCONT), 0);
  EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience, WUNTRACED)), "exited 0");
}

// An orphaned process group is not stopped by the terminal's stop signals;
// waiting there for a SIGCONT nobody would send would hang the launcher.
TEST(SignalReader, StopProcessReturnsAtOnceInAnOrphanedGroup) {
  ForkedChild child([] {
    // A session of its own: the parent is outside it, so the group is orphaned.
    ASSERT_NE(::setsid(), -1);
    Result<SignalReader> reader = SignalReader::open(StartingDispositions::read());
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    EXPECT_TRUE(reader->stopProcess(SIGTTOU).ok());
    EXPECT_EQ(reader->next(), std::nullopt);
    EXPECT_TRUE(blockedHere(SIGTTOU));
    Status refused = reader->stopProcess(SIGTERM);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error().text(), "stop with SIGTERM: invalid argument");
  });
  EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience, WUNTRACED)), "exited 0");
}

}  // namespace
}  // namespace vornex
