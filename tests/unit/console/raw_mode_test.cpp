#include "src/console/raw_mode.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "src/base/unique_fd.hpp"
#include "src/console/console.hpp"
#include "src/logger/log.hpp"
#include "tests/unit/support/pty.hpp"

namespace vornex::console {
namespace {

using std::chrono::milliseconds;
using test_support::looksRaw;
using test_support::Pty;
using test_support::readFor;
using test_support::sameAttributes;

// Long enough for a loaded machine; only waits that expect something use it.
constexpr milliseconds kPatience{5000};
// How long "nothing happens" is watched for.
constexpr milliseconds kQuiet{100};

// What the console does in raw mode, byte by byte: typed bytes reach the
// reader at once and unchanged (no line to wait for, no editing, no signal
// or end-of-file key, no CR to LF, all 8 bits), nothing is echoed, and a
// line feed written goes out without a carriage return.
TEST(RawTerminal, TheRawConsolePassesBytesUnchangedWithoutEchoOrLineDiscipline) {
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  Console console{ConsoleStream(pty.slave.get(), true), ConsoleStream(pty.slave.get(), true), -1};
  ASSERT_TRUE(setRawTerminal(console, true).ok());

  const std::string typed("a\r\x03\x1a\x7f\x15\x04\xff\x80\x11", 10);
  ASSERT_EQ(::write(pty.master.get(), typed.data(), typed.size()), ssize_t(typed.size()));
  EXPECT_EQ(readFor(pty.slave.get(), typed.size(), kPatience), typed);
  EXPECT_EQ(readFor(pty.master.get(), 1, kQuiet), "") << "no echo";

  ASSERT_EQ(::write(pty.slave.get(), "x\n", 2), 2);
  EXPECT_EQ(readFor(pty.master.get(), 3, kQuiet), "x\n") << "no output processing";

  // Back to the saved modes, the same bytes meet the line discipline again.
  console.in.restoreSavedModes();
  ASSERT_EQ(::write(pty.master.get(), "b", 1), 1);
  EXPECT_EQ(readFor(pty.master.get(), 1, kPatience), "b") << "echoed";
  EXPECT_EQ(readFor(pty.slave.get(), 1, kQuiet), "") << "held until the line ends";
}

TEST(RawTerminal, SetsRawOnInAndRestorePutsSavedAttributesBack) {
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = pty.attributes();
  ASSERT_TRUE(before.c_lflag & ICANON) << "a fresh pty starts in canonical mode";
  Console console{ConsoleStream(pty.slave.get(), true), ConsoleStream(pty.slave.get(), true), -1};

  ASSERT_TRUE(setRawTerminal(console, true).ok());
  const struct termios raw = pty.attributes();
  EXPECT_TRUE(looksRaw(raw));
  ASSERT_TRUE(console.in.savedState().has_value());
  EXPECT_TRUE(sameAttributes(*console.in.savedState(), before));
  EXPECT_FALSE(console.out.savedState().has_value()) << "Out is left alone";

  console.in.restoreSavedModes();
  EXPECT_TRUE(sameAttributes(pty.attributes(), before));
  EXPECT_TRUE(console.in.savedState().has_value()) << "the saved attributes stay";

  // Modes changed behind the run's back are put back again.
  ASSERT_EQ(::tcsetattr(pty.slave.get(), TCSANOW, &raw), 0);
  console.in.restoreSavedModes();
  EXPECT_TRUE(sameAttributes(pty.attributes(), before));
}

// Log lines on standard error end with CR LF exactly while standard error is
// the console that raw mode switched, and both ways back, a stop's and the
// end's, switch LF back.
TEST(RawTerminal, StandardErrorOnTheRawConsoleEndsLinesWithCarriageReturn) {
  Pty pty;
  Pty other_pty;
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]);
  UniqueFd pipe_write(pipe_fds[1]);
  UniqueFd same_console(::open(::ptsname(pty.master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  ASSERT_TRUE(pty.slave.valid() && other_pty.slave.valid() && same_console.valid());
  struct Case {
    const char* name;
    int err;
    bool crlf;
  };
  const Case cases[] = {
      {"the console's own descriptor", pty.slave.get(), true},
      {"the console opened again", same_console.get(), true},
      {"another terminal", other_pty.slave.get(), false},
      {"a pipe", pipe_write.get(), false},
  };
  for (const Case& c : cases) {
    Console console{ConsoleStream(pty.slave.get(), true), ConsoleStream(pty.slave.get(), true),
                    c.err};
    ASSERT_FALSE(standardErrorRaw()) << c.name;
    ASSERT_TRUE(setRawTerminal(console, true).ok()) << c.name;
    EXPECT_EQ(standardErrorRaw(), c.crlf) << c.name;
    console.in.restoreSavedModes(ConsoleStream::Restore::for_now);
    EXPECT_FALSE(standardErrorRaw()) << c.name << ": back to LF for a stop";
    EXPECT_TRUE(pty.attributes().c_oflag & OPOST) << c.name;

    ASSERT_TRUE(console.in.resumeRawMode()) << c.name;
    EXPECT_EQ(standardErrorRaw(), c.crlf) << c.name << ": raw again after the stop";
    console.in.restoreSavedModes();
    EXPECT_FALSE(standardErrorRaw()) << c.name << ": back to LF at the end";
    EXPECT_TRUE(pty.attributes().c_oflag & OPOST) << c.name;

    // Put back for good, the console stays back: a start answered during
    // the end cannot make it raw again.
    EXPECT_FALSE(setRawTerminal(console, true).ok()) << c.name;
    EXPECT_FALSE(standardErrorRaw()) << c.name;
    EXPECT_TRUE(pty.attributes().c_oflag & OPOST) << c.name;
    EXPECT_TRUE(pty.attributes().c_lflag & ECHO) << c.name;
  }
}

TEST(RawTerminal, NothingChangesWithNorawOrWithoutATerminal) {
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = pty.attributes();
  struct Case {
    bool wanted;  // NORAW unset
    bool terminal;
  };
  for (const Case& c : {Case{false, true}, Case{true, false}}) {
    Console console{ConsoleStream(pty.slave.get(), c.terminal), ConsoleStream(-1, false), -1};
    EXPECT_TRUE(setRawTerminal(console, c.wanted).ok());
    EXPECT_TRUE(sameAttributes(pty.attributes(), before)) << c.wanted << c.terminal;
    EXPECT_FALSE(console.in.savedState().has_value());
    EXPECT_FALSE(standardErrorRaw());
  }
}

}  // namespace
}  // namespace vornex::console
