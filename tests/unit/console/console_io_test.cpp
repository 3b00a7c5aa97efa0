#include "src/console/console_io.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/unit/support/pty.hpp"

namespace vornex::console {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{5000};

struct Pipe {
  Pipe() {
    int fds[2] = {-1, -1};
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = UniqueFd(fds[0]);
      write_end = UniqueFd(fds[1]);
    }
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

Result<std::string> readOnce(ConsoleInput& input) {
  char buffer[64];
  Result<std::size_t> got = input.read(buffer, sizeof buffer);
  if (!got) return got.error();
  return std::string(buffer, got.value());
}

// The read ended the input, quietly: no bytes, the end of the stream.
void expectEnd(const Result<std::string>& read) {
  ASSERT_FALSE(read.ok()) << "read " << read.value();
  EXPECT_EQ(read.error().kind(), ErrorKind::end_of_stream) << read.error().text();
}

TEST(ConsoleInput, ReadsWhatArrivesThenTheEndOfAPipe) {
  Pipe pipe;
  ConsoleInput input(pipe.read_end.get(), "/dev/stdin");
  ASSERT_EQ(::write(pipe.write_end.get(), "abc", 3), 3);
  Result<std::string> first = readOnce(input);
  ASSERT_TRUE(first.ok()) << first.error().text();
  EXPECT_EQ(first.value(), "abc");

  pipe.write_end.reset();
  expectEnd(readOnce(input));
}

// A terminal whose other side hung up answers reads with EIO.
TEST(ConsoleInput, AHungUpTerminalIsTheEndOfInput) {
  test_support::Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  pty.master.reset();

  ConsoleInput input(pty.slave.get(), "/dev/stdin");
  expectEnd(readOnce(input));
}

TEST(ConsoleInput, CloseWakesABlockedReadAndKeepsTheDescriptorNumberTaken) {
  Pipe pipe;
  const int fd = pipe.read_end.get();
  ConsoleInput input(fd, "/dev/stdin");
  // Keeps the pipe readable after the close, so writing to it raises no SIGPIPE.
  UniqueFd other_reader(::fcntl(fd, F_DUPFD_CLOEXEC, 0));

  auto blocked = std::async(std::launch::async, [&] { return readOnce(input); });
  ASSERT_EQ(blocked.wait_for(milliseconds(50)), std::future_status::timeout);
  ASSERT_TRUE(input.close().ok());
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  // A console closed at the end of the run ends the input quietly.
  expectEnd(blocked.get());

  // Bytes written after the close are never read as console input.
  ASSERT_EQ(::write(pipe.write_end.get(), "late", 4), 4);
  expectEnd(readOnce(input));
  EXPECT_FALSE(input.close().ok()) << "a second close reports the stream closed";

  // The number now holds /dev/null, so a new file cannot take it.
  struct stat on_fd {};
  struct stat null {};
  ASSERT_EQ(::fstat(fd, &on_fd), 0);
  ASSERT_EQ(::stat("/dev/null", &null), 0);
  EXPECT_TRUE(S_ISCHR(on_fd.st_mode));
  EXPECT_EQ(on_fd.st_rdev, null.st_rdev);
  UniqueFd opened(::open("/dev/zero", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(opened.valid());
  EXPECT_NE(opened.get(), fd);
}

// What a reader in a background job of the pty's session ends with, as the
// exit code of the job's session leader (a stand-in for the shell).
enum BackgroundOutcome : int {
  kReadTheInput = 0,
  kEndOfInput = 3,
  kOtherResult = 4,
  kStoppedByTheTerminal = 10,
  kReadInTheBackground = 11,
  kNoSession = 12,
  kStuck = 13,
};

// Runs in a child that leads a new session with the pty as its controlling
// terminal: the reader is a job of its own there (a process group whose
// parent is in another group of the session, so the kernel's job control
// applies to it), started in the background with input waiting.  After a
// while the leader gives it the foreground, or the reader closes its input.
[[noreturn]] void leadSessionWithBackgroundReader(int slave, bool give_foreground) {
  if (::setsid() < 0 || ::ioctl(slave, TIOCSCTTY, 0) != 0) ::_exit(kNoSession);
  pid_t reader = ::fork();
  if (reader == 0) {
    ::setpgid(0, 0);
    ConsoleInput input(slave, "/dev/stdin");
    std::thread closer;
    if (!give_foreground) {
      closer = std::thread([&] {
        std::this_thread::sleep_for(milliseconds(500));
        (void)input.close();
      });
    }
    Result<std::string> got = readOnce(input);
    // Joined before the exit: a thread left running then is a leak to a
    // thread sanitizer, which would end the child with a report instead.
    if (closer.joinable()) closer.join();
    if (got.ok() && got.value() == "typed\n") ::_exit(kReadTheInput);
    if (!got.ok() && got.error().kind() == ErrorKind::end_of_stream) ::_exit(kEndOfInput);
    ::_exit(kOtherResult);
  }
  ::setpgid(reader, reader);
  auto waitFor = [&](milliseconds limit) {
    int status = 0;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
      pid_t done = ::waitpid(reader, &status, WNOHANG | WUNTRACED);
      if (done == reader && WIFSTOPPED(status)) {
        ::kill(reader, SIGKILL);
        ::_exit(kStoppedByTheTerminal);
      }
      if (done == reader) return std::optional<int>(WIFEXITED(status) ? WEXITSTATUS(status) : -1);
      std::this_thread::sleep_for(milliseconds(5));
    }
    return std::optional<int>();
  };
  if (give_foreground) {
    if (waitFor(milliseconds(300))) ::_exit(kReadInTheBackground);
    ::tcsetpgrp(slave, reader);
  }
  std::optional<int> ended = waitFor(kPatience);
  if (!ended) {
    ::kill(reader, SIGKILL);
    ::_exit(kStuck);
  }
  ::_exit(*ended);
}

// A background job that reads its terminal is stopped by the kernel
// (SIGTTIN), the launcher's output with it.  The console input waits instead:
// it reads once its job is in the foreground, and close() still ends the wait.
TEST(ConsoleInput, InTheBackgroundLeavesTheTerminalAloneUntilInTheForeground) {
  struct Case {
    const char* name;
    bool give_foreground;
    int outcome;
  };
  for (const Case& c : {Case{"brought to the foreground", true, kReadTheInput},
                        Case{"closed in the background", false, kEndOfInput}}) {
    test_support::Pty pty;
    ASSERT_TRUE(pty.slave.valid());
    ASSERT_EQ(::write(pty.master.get(), "typed\n", 6), 6);
    pid_t leader = ::fork();
    ASSERT_GE(leader, 0);
    if (leader == 0) leadSessionWithBackgroundReader(pty.slave.get(), c.give_foreground);
    int status = 0;
    ASSERT_EQ(::waitpid(leader, &status, 0), leader);
    ASSERT_TRUE(WIFEXITED(status)) << c.name;
    EXPECT_EQ(WEXITSTATUS(status), c.outcome)
        << c.name << " (10: stopped by the terminal, 11: read in the background)";
  }
}

TEST(FdWriter, WritesEverythingOrNamesTheFailure) {
  Pipe pipe;
  FdWriter writer(pipe.write_end.get(), "/dev/stdout");
  auto written = writer.write("hello\n");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(written.value(), 6u);
  char buffer[16];
  ASSERT_EQ(::read(pipe.read_end.get(), buffer, sizeof buffer), 6);
  EXPECT_EQ(std::string(buffer, 6), "hello\n");

  FdWriter reader_end(pipe.read_end.get(), "/dev/stdout");
  auto failed = reader_end.write("x");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "write /dev/stdout: bad file descriptor");
}

// Parts written together arrive whole and in order, also past the number of
// vectors one writev takes and when a signal cuts a writev short: a pipe of
// one page read slowly makes the writer wait, and a timer interrupts it.
TEST(FdWriter, WritesPartsInOrderAcrossPartialWrites) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  std::vector<std::string> storage;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    std::size_t size = i % 7 == 0 ? 0 : static_cast<std::size_t>((i * 7919) % 20000);
    storage.emplace_back(size, static_cast<char>('a' + i % 26));
    expected += storage.back();
  }
  std::vector<std::string_view> parts(storage.begin(), storage.end());

  std::string received;
  std::thread reader([&] {
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    pthread_sigmask(SIG_BLOCK, &alarm, nullptr);
    char buffer[1000];
    for (;;) {
      ssize_t n = ::read(pipe.read_end.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      received.append(buffer, static_cast<std::size_t>(n));
    }
  });
  struct sigaction interrupt {
  }, previous{};
  interrupt.sa_handler = [](int) {};  // no SA_RESTART: a blocked writev returns early
  ::sigaction(SIGALRM, &interrupt, &previous);
  struct itimerval every_ms {
    {0, 1000}, { 0, 1000 }
  }, stop{};
  ::setitimer(ITIMER_REAL, &every_ms, nullptr);

  FdWriter writer(pipe.write_end.get(), "/dev/stdout");
  auto written = writer.writeParts(parts.data(), parts.size());

  ::setitimer(ITIMER_REAL, &stop, nullptr);
  ::sigaction(SIGALRM, &previous, nullptr);
  pipe.write_end = UniqueFd();
  reader.join();
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(written.value(), expected.size());
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " bytes of " << expected.size() << " or out of order";
}

TEST(FdWriter, WritePartsNamesTheFailure) {
  Pipe pipe;
  FdWriter reader_end(pipe.read_end.get(), "/dev/stdout");
  std::string_view parts[] = {"a", "b"};
  auto failed = reader_end.writeParts(parts, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "write /dev/stdout: bad file descriptor");
}

}  // namespace
}  // namespace vornex::console
