#include "src/base/last_words.hpp"

#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "support/forked_child.hpp"
#include "support/pty.hpp"

namespace vornex {
namespace {

using std::chrono::milliseconds;
using test_support::describeWaitStatus;
using test_support::ForkedChild;
using test_support::Pty;

constexpr milliseconds kPatience{5000};

bool sameModes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag;
}

void throwSomething() {
  throw std::runtime_error("nobody catches this");
}

// What no caller can catch: the test framework catches what a test body
// throws.
void escapeFromHere() noexcept {
  throwSomething();
}

// An exception that escapes the loop's thread puts a raw console back and
// ends with status 1 and one fatal line; one that escapes another thread is
// handed over instead, and that thread waits for the end.
TEST(LastWords, AnEscapedExceptionPutsTheConsoleBackAndEndsWithStatus1) {
  for (bool from_helper : {false, true}) {
    Pty pty;
    const struct termios cooked = pty.attributes();
    int err[2];
    ASSERT_EQ(::pipe(err), 0);
    ForkedChild child([&] {
      ::dup2(err[1], STDERR_FILENO);
      struct termios raw = cooked;
      ::cfmakeraw(&raw);
      last_words::keepConsole(pty.slave.get(), cooked);
      ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &raw), 0);
      static int handed_over = 0;
      last_words::onEscapedException(
          [](void*) {
            // The loop would end the run: here, the hand-over is the end.
            last_words::say();
            ::_exit(7);
          },
          &handed_over);
      if (from_helper) {
        std::thread helper(throwSomething);
        helper.join();
      } else {
        escapeFromHere();
      }
    });
    ::close(err[1]);
    EXPECT_EQ(describeWaitStatus(child.waitFor(kPatience)), from_helper ? "exited 7" : "exited 1");
    EXPECT_TRUE(sameModes(pty.attributes(), cooked)) << from_helper;
    char said[512] = {};
    const ssize_t got = ::read(err[0], said, sizeof said - 1);
    ::close(err[0]);
    const std::string line(said, got > 0 ? static_cast<std::size_t>(got) : 0);
    if (from_helper) {
      EXPECT_EQ(line, "");
    } else {
      EXPECT_NE(line.find("\"level\":\"fatal\""), std::string::npos) << line;
    }
  }
}

}  // namespace
}  // namespace vornex
