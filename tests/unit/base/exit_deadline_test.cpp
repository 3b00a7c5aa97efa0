#include "src/base/exit_deadline.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "support/forked_child.hpp"

namespace vornex {
namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;
using test_support::describeWaitStatus;
using test_support::ForkedChild;

constexpr milliseconds kPatience{5000};

// Blocks the calling thread for good in write(2) to a pipe that is full and
// that nobody reads, as the launcher would on a stalled terminal.
[[noreturn]] void writeIntoAFullPipe() {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC | O_NONBLOCK) != 0) std::_Exit(20);
  char block[4096] = {};
  while (::write(ends[1], block, sizeof block) > 0) {
  }
  if (errno != EAGAIN) std::_Exit(21);
  ::fcntl(ends[1], F_SETFL, 0);
  // An early signal interrupts the write; the launcher's writes go on then.
  while (::write(ends[1], block, sizeof block) < 0 && errno == EINTR) {
  }
  std::_Exit(22);  // the write came back: the deadline did not end the process
}

TEST(ExitDeadline, EndsAProcessBlockedInAWriteWithTheStatusWhenTheTimeIsUp) {
  struct Case {
    std::string what;
    std::function<void()> body;
    std::string ended;
    milliseconds not_before;
  };
  const std::vector<Case> cases = {
      {"armed once",
       [] {
         ASSERT_TRUE(ExitDeadline::arm(milliseconds(200), 7).ok());
         writeIntoAFullPipe();
       },
       "exited 7", milliseconds(200)},
      {"armed again: the later deadline and its status count",
       [] {
         ASSERT_TRUE(ExitDeadline::arm(milliseconds(100), 3).ok());
         ASSERT_TRUE(ExitDeadline::arm(milliseconds(400), 4).ok());
         writeIntoAFullPipe();
       },
       "exited 4", milliseconds(400)},
      {"no time at all",
       [] {
         ASSERT_TRUE(ExitDeadline::arm(milliseconds(0), 9).ok());
         writeIntoAFullPipe();
       },
       "exited 9", milliseconds(0)},
  };
  for (const Case& c : cases) {
    const auto started = steady_clock::now();
    ForkedChild child(c.body);
    EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience)), c.ended) << c.what;
    EXPECT_GE(steady_clock::now() - started, c.not_before) << c.what;
  }
}

// Another process's ALRM, plain or queued with a value, during the bound:
// neither ends the process before the deadline nor chooses its status.  And
// the bound needs no queued-signal slot: with RLIMIT_SIGPENDING at 0 it
// holds all the same.
TEST(ExitDeadline, NoOtherSenderChoosesTheMomentOrTheStatus) {
  for (bool no_slots : {false, true}) {
    const auto started = steady_clock::now();
    ForkedChild child([no_slots] {
      if (no_slots) {
        struct rlimit none {};
        ASSERT_EQ(::setrlimit(RLIMIT_SIGPENDING, &none), 0);
      }
      ASSERT_TRUE(ExitDeadline::arm(milliseconds(600), 5).ok());
      writeIntoAFullPipe();
    });
    std::this_thread::sleep_for(milliseconds(100));
    ::kill(child.pid(), SIGALRM);
    union sigval value {};
    value.sival_int = 0;
    ::sigqueue(child.pid(), SIGALRM, value);
    EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience)), "exited 5") << no_slots;
    EXPECT_GE(steady_clock::now() - started, milliseconds(600)) << no_slots;
  }
}

}  // namespace
}  // namespace vornex
