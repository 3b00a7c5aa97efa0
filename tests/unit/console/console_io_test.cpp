/*
 * Exercises FdWriter over real pipes. One test passes 300 strings to writeParts while a second
 * thread drains the pipe and a timer interrupts the writer, then compares the bytes received with
 * the parts joined in order. The other test provokes a write error and checks its text.
 */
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

// Parts written together arrive whole and in order, also past the number of
// vectors one writev takes and when a signal cuts a writev short: a pipe of
// one page read slowly makes the writer wait, and a timer interrupts it.
TEST(FdWriter, WritesPartsInOrderAcrossPartialWrites) {
  Pipe pipe;
  ASSERT_GE(::fcntl(pipe.write_end.get(), F_SETPIPE_SZ, 4096), 0);
  std::vector<std::string> storage;
  std::string expected;
  for (int i = 0; i < 300; ++i) {
    // Every seventh part is empty, beginning with the first; the others stay below 20000 bytes: i
    // = 1 gives 7919, i = 3 gives 23757 % 20000 = 3757.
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
    // The timer signals the process, so blocking it here leaves the writing thread to take it. An
    // interrupted read would return -1 and end this loop early.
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
  // Closing the write end makes read return 0, which ends the thread. The join must precede any
  // use of received and any assertion that could return past a joinable thread.
  pipe.write_end = UniqueFd();
  reader.join();
  ASSERT_TRUE(written.ok()) << written.error().text();
  EXPECT_EQ(written.value(), expected.size());
  EXPECT_TRUE(received == expected)
      << "received " << received.size() << " bytes of " << expected.size() << " or out of order";
}

TEST(FdWriter, WritePartsNamesTheFailure) {
  Pipe pipe;
  // This descriptor is open for reading only, so the write fails with EBADF.
  FdWriter reader_end(pipe.read_end.get(), "/dev/stdout");
  std::string_view parts[] = {"a", "b"};
  auto failed = reader_end.writeParts(parts, 2);
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(), "write /dev/stdout: bad file descriptor");
}

}  // namespace
}  // namespace vornex::console
