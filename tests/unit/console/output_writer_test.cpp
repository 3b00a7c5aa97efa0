#include "src/console/output_writer.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "src/base/unique_fd.hpp"

namespace vornex::console {
namespace {

constexpr int kPatienceMs = 10000;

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

bool readable(int fd, int timeout_ms) {
  struct pollfd wait = {fd, POLLIN, 0};
  return ::poll(&wait, 1, timeout_ms) == 1 && (wait.revents & POLLIN) != 0;
}

// Waits as the loop does: on the wake descriptor, until everything is out.
bool waitUntilIdle(OutputWriter& writer) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPatienceMs);
  while (!writer.idle()) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    readable(writer.wakeFd(), static_cast<int>(left.count()));
    writer.clearWake();
  }
  return true;
}

// Reads fd on a thread of its own until its end.
class Drain {
 public:
  explicit Drain(int fd)
      : thread_([this, fd] {
          char buffer[65536];
          for (;;) {
            ssize_t n = ::read(fd, buffer, sizeof buffer);
            if (n <= 0) return;
            bytes_.append(buffer, static_cast<std::size_t>(n));
          }
        }) {}
  ~Drain() {
    if (thread_.joinable()) thread_.join();
  }
  // Waits for the end; every write end must be closed by then.
  const std::string& bytes() {
    thread_.join();
    return bytes_;
  }

 private:
  std::string bytes_;
  std::thread thread_;
};

std::unique_ptr<OutputWriter> startWriter(int out_fd, int err_fd) {
  Result<std::unique_ptr<OutputWriter>> started = OutputWriter::start(out_fd, err_fd);
  EXPECT_TRUE(started.ok()) << started.error().text();
  return started.ok() ? std::move(started).value() : nullptr;
}

// Out and err on two descriptors of one pipe, and on one descriptor: a reader
// of the pipe sees every chunk in the order queued, also when the pipe fills
// up again and again.
TEST(OutputWriter, WritesChunksForOutAndErrInTheOrderQueued) {
  for (bool same_descriptor : {false, true}) {
    SCOPED_TRACE(same_descriptor ? "err is out" : "err on its own descriptor");
    Pipe pipe;
    UniqueFd err_end(same_descriptor ? -1 : ::fcntl(pipe.write_end.get(), F_DUPFD_CLOEXEC, 0));
    const int err_fd = same_descriptor ? pipe.write_end.get() : err_end.get();
    Drain drain(pipe.read_end.get());
    auto writer = startWriter(pipe.write_end.get(), err_fd);
    ASSERT_TRUE(writer);

    std::minstd_rand random(7);
    std::string expected;
    for (int i = 0; i < 2000; ++i) {
      const OutputTarget target = random() % 3 == 0 ? OutputTarget::err : OutputTarget::out;
      std::string chunk = (target == OutputTarget::out ? "<o" : "<e") + std::to_string(i) + ">";
      chunk.append(random() % 4000, static_cast<char>('a' + i % 26));
      expected += chunk;
      writer->queue(target, std::move(chunk));
    }
    ASSERT_TRUE(waitUntilIdle(*writer));
    EXPECT_EQ(writer->pendingBytes(), 0u);
    EXPECT_FALSE(writer->failure());
    writer.reset();
    pipe.write_end.reset();
    err_end.reset();
    EXPECT_TRUE(drain.bytes() == expected);
  }
}

// A reader that stops reading holds the writer's thread: queue() still
// returns at once, the bytes wait as pending, and the wake stays quiet until
// the write is done.
TEST(OutputWriter, AStalledReaderHoldsOnlyTheThread) {
  Pipe pipe;
  auto writer = startWriter(pipe.write_end.get(), pipe.write_end.get());
  ASSERT_TRUE(writer);
  const std::string large(1 << 20, 'L');  // far more than a pipe holds
  writer->queue(OutputTarget::out, large);
  writer->queue(OutputTarget::err, "tail");
  writer->queue(OutputTarget::out, "");
  // What the pipe took at once went straight out; the rest waits.
  const std::size_t pending = writer->pendingBytes();
  EXPECT_GT(pending, 4u);
  EXPECT_LE(pending, large.size() + 4);
  EXPECT_FALSE(writer->idle());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(writer->pendingBytes(), pending);
  EXPECT_FALSE(writer->idle());
  EXPECT_FALSE(readable(writer->wakeFd(), 0));

  Drain drain(pipe.read_end.get());
  ASSERT_TRUE(readable(writer->wakeFd(), kPatienceMs)) << "progress wakes the loop";
  writer->clearWake();
  ASSERT_TRUE(waitUntilIdle(*writer));
  EXPECT_EQ(writer->pendingBytes(), 0u);
  writer->clearWake();
  EXPECT_FALSE(readable(writer->wakeFd(), 0)) << "clearWake empties it";
  writer.reset();
  pipe.write_end.reset();
  EXPECT_TRUE(drain.bytes() == large + "tail");
}

// With nothing waiting and a reader that takes it, a chunk goes out at once,
// from the caller (a key's echo needs no turn of the thread); behind bytes
// still waiting it never overtakes them.
TEST(OutputWriter, WritesAtOnceWhatTheReaderTakesWhenNothingWaits) {
  Pipe pipe;
  auto writer = startWriter(pipe.write_end.get(), pipe.write_end.get());
  ASSERT_TRUE(writer);
  writer->queue(OutputTarget::out, "echo");
  EXPECT_TRUE(writer->idle());
  EXPECT_EQ(writer->pendingBytes(), 0u);
  char buffer[16];
  ASSERT_TRUE(readable(pipe.read_end.get(), 0)) << "written before queue() returned";
  EXPECT_EQ(::read(pipe.read_end.get(), buffer, sizeof buffer), 4);
}

// Going away never waits for a write that the reader holds up: the thread is
// left to finish it and then ends.
TEST(OutputWriter, DestroyingItDoesNotWaitForABlockedWrite) {
  Pipe pipe;
  auto writer = startWriter(pipe.write_end.get(), pipe.write_end.get());
  ASSERT_TRUE(writer);
  // A full pipe: nothing of what follows goes out at once, all of it is the
  // thread's.
  std::size_t filler = 0;
  {
    const int flags = ::fcntl(pipe.write_end.get(), F_GETFL);
    ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, flags | O_NONBLOCK), 0);
    const std::string block(4096, 'f');
    for (ssize_t n; (n = ::write(pipe.write_end.get(), block.data(), block.size())) > 0;) {
      filler += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(::fcntl(pipe.write_end.get(), F_SETFL, flags), 0);
  }
  writer->queue(OutputTarget::out, std::string(1 << 20, 'x'));
  char buffer[65536];
  for (std::size_t left = filler; left > 0;) {
    ssize_t n = ::read(pipe.read_end.get(), buffer, std::min(sizeof buffer, left));
    ASSERT_GT(n, 0);
    left -= static_cast<std::size_t>(n);
  }
  // The thread's first bytes in the pipe: it is in its write.
  ASSERT_TRUE(readable(pipe.read_end.get(), kPatienceMs));
  writer->queue(OutputTarget::out, "never written");
  writer.reset();  // returns although the write is blocked
  // Reading lets the abandoned write finish; the thread then writes nothing
  // more of what was queued.
  std::string got;
  while (got.size() < (1u << 20)) {
    ssize_t n = ::read(pipe.read_end.get(), buffer, sizeof buffer);
    ASSERT_GT(n, 0);
    got.append(buffer, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(got.size(), 1u << 20);
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  int flags = ::fcntl(pipe.read_end.get(), F_GETFL);
  ASSERT_EQ(::fcntl(pipe.read_end.get(), F_SETFL, flags | O_NONBLOCK), 0);
  EXPECT_EQ(::read(pipe.read_end.get(), buffer, sizeof buffer), -1);
}

// A reader that went away: the write fails with EPIPE (the thread takes no
// SIGPIPE), reported once as the console's output failure, and nothing queued
// afterwards is kept.
TEST(OutputWriter, ReportsTheFirstWriteFailureAndWritesNothingAfterIt) {
  // As in the launcher, a broken pipe is an error of the write, never a
  // signal: a write from the caller's thread meets it too.
  struct IgnoredBrokenPipes {
    IgnoredBrokenPipes() { previous = ::signal(SIGPIPE, SIG_IGN); }
    ~IgnoredBrokenPipes() { ::signal(SIGPIPE, previous); }
    sighandler_t previous;
  } ignored;
  for (OutputTarget target : {OutputTarget::out, OutputTarget::err}) {
    const std::string name = target == OutputTarget::out ? "/dev/stdout" : "/dev/stderr";
    SCOPED_TRACE(name);
    Pipe out;
    Pipe err;
    auto writer = startWriter(out.write_end.get(), err.write_end.get());
    ASSERT_TRUE(writer);
    (target == OutputTarget::out ? out : err).read_end.reset();
    writer->queue(target, "lost");
    ASSERT_TRUE(waitUntilIdle(*writer));
    std::optional<Error> failure = writer->failure();
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, Error("write " + name + ": broken pipe", ErrorKind::console_output));
    EXPECT_EQ(writer->pendingBytes(), 0u);

    writer->queue(OutputTarget::out, "after");
    writer->queue(OutputTarget::err, "after");
    EXPECT_TRUE(writer->idle());
    EXPECT_EQ(writer->pendingBytes(), 0u);
    EXPECT_EQ(writer->failure(), failure);
    writer.reset();
    for (Pipe* pipe : {&out, &err}) {
      if (!pipe->read_end.valid()) continue;
      pipe->write_end.reset();
      char buffer[16];
      EXPECT_EQ(::read(pipe->read_end.get(), buffer, sizeof buffer), 0) << "nothing written";
    }
  }
}

// What queued up behind a write goes out together: a packet socket receives
// each writev as one message, so the messages show the grouping.  Chunks for
// one descriptor are gathered; another descriptor starts a new write.
TEST(OutputWriter, GathersChunksQueuedForOneDescriptorIntoOneWrite) {
  for (bool same_descriptor : {false, true}) {
    SCOPED_TRACE(same_descriptor ? "err is out" : "err on its own descriptor");
    int fds[2] = {-1, -1};
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, fds), 0);
    UniqueFd reader(fds[0]);
    UniqueFd sender(fds[1]);
    UniqueFd err_end(same_descriptor ? -1 : ::fcntl(sender.get(), F_DUPFD_CLOEXEC, 0));
    // Fill the socket so that the writer's first write waits.
    const std::string filler(1000, 'f');
    int filled = 0;
    while (::send(sender.get(), filler.data(), filler.size(), MSG_DONTWAIT) > 0) ++filled;
    ASSERT_GT(filled, 0);

    auto writer = startWriter(sender.get(), same_descriptor ? sender.get() : err_end.get());
    ASSERT_TRUE(writer);
    writer->queue(OutputTarget::out, "a");
    // Time for the thread to take "a" and wait in its write.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    writer->queue(OutputTarget::out, "b");
    writer->queue(OutputTarget::out, "c");
    writer->queue(OutputTarget::err, "d");

    char buffer[2048];
    for (int i = 0; i < filled; ++i)
      ASSERT_EQ(::recv(reader.get(), buffer, sizeof buffer, 0), 1000);
    std::vector<std::string> messages;
    for (std::size_t got = 0; got < 4;) {
      ssize_t n = ::recv(reader.get(), buffer, sizeof buffer, 0);
      ASSERT_GT(n, 0);
      messages.emplace_back(buffer, static_cast<std::size_t>(n));
      got += messages.back().size();
    }
    ASSERT_TRUE(waitUntilIdle(*writer));
    // Had the thread been slower than the pause, "a" joins the others.
    if (same_descriptor) {
      EXPECT_TRUE(messages == (std::vector<std::string>{"a", "bcd"}) ||
                  messages == (std::vector<std::string>{"abcd"}))
          << ::testing::PrintToString(messages);
    } else {
      EXPECT_TRUE(messages == (std::vector<std::string>{"a", "bc", "d"}) ||
                  messages == (std::vector<std::string>{"abc", "d"}))
          << ::testing::PrintToString(messages);
    }
  }
}

}  // namespace
}  // namespace vornex::console
