#include "src/pump/pump.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "src/base/unique_fd.hpp"
#include "src/logger/log.hpp"
#include "tests/unit/support/pty.hpp"

namespace vornex::pump {
namespace {

using std::chrono::milliseconds;

// Long enough for a loaded machine; only waits that expect something use it.
constexpr milliseconds kPatience{5000};
// How long "nothing happens" is watched for.
constexpr milliseconds kQuiet{100};

// A byte source fed by the test: reads block until a chunk or the end is
// there, so the test decides when each side of the pump moves.
class ScriptedSource {
 public:
  void push(std::string chunk) {
    std::lock_guard lock(mutex_);
    chunks_.push_back(std::move(chunk));
    changed_.notify_all();
  }
  void finish(Error last = endOfStream()) {
    std::lock_guard lock(mutex_);
    last_ = std::move(last);
    changed_.notify_all();
  }

  Result<std::size_t> read(char* buffer, std::size_t size) {
    std::unique_lock lock(mutex_);
    ++reads_;
    changed_.wait(lock, [&] { return !chunks_.empty() || last_; });
    if (chunks_.empty()) return *last_;
    std::string& chunk = chunks_.front();
    std::size_t count = std::min(size, chunk.size());
    chunk.copy(buffer, count);
    chunk.erase(0, count);
    if (chunk.empty()) chunks_.pop_front();
    return count;
  }

  int reads() {
    std::lock_guard lock(mutex_);
    return reads_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::string> chunks_;
  std::optional<Error> last_;
  int reads_ = 0;
};

// The engine's side: output scripted by the test, input and half-close
// recorded.
class FakeConnection final : public engine::AttachedConnection {
 public:
  Result<std::size_t> read(char* buffer, std::size_t size) override {
    return output.read(buffer, size);
  }
  Result<std::size_t> write(std::string_view data) override {
    std::lock_guard lock(mutex_);
    received_ += data;
    changed_.notify_all();
    return data.size();
  }
  Status closeWrite() override {
    std::lock_guard lock(mutex_);
    ++write_closes_;
    changed_.notify_all();
    return Status::success();
  }
  Status close() override { return Status::success(); }

  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }
  int writeCloses() {
    std::lock_guard lock(mutex_);
    return write_closes_;
  }
  bool waitForWriteClose() {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return write_closes_ > 0; });
  }

  ScriptedSource output;

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::string received_;
  int write_closes_ = 0;
};

// The console input.  A close may or may not wake a blocked read, as with a
// plain descriptor that another thread closes.
class FakeInput final : public ReadCloser {
 public:
  explicit FakeInput(bool close_wakes_reader = true) : close_wakes_reader_(close_wakes_reader) {}

  Result<std::size_t> read(char* buffer, std::size_t size) override {
    return typed.read(buffer, size);
  }
  Status close() override {
    {
      std::lock_guard lock(mutex_);
      ++closes_;
    }
    if (close_wakes_reader_) typed.finish(Error("read /dev/stdin: file already closed"));
    return Status::success();
  }
  int closes() {
    std::lock_guard lock(mutex_);
    return closes_;
  }

  ScriptedSource typed;

 private:
  const bool close_wakes_reader_;
  std::mutex mutex_;
  int closes_ = 0;
};

// Collects what the pump writes to the console; on_write runs before each
// write is taken, while the pump is still in the middle of its run.
class ConsoleWriter final : public Writer {
 public:
  Result<std::size_t> write(std::string_view data) override {
    if (on_write) on_write();
    std::lock_guard lock(mutex_);
    written_ += data;
    return data.size();
  }
  std::string written() {
    std::lock_guard lock(mutex_);
    return written_;
  }

  std::function<void()> on_write;

 private:
  std::mutex mutex_;
  std::string written_;
};

using test_support::looksRaw;
using test_support::Pty;
using test_support::readFor;
using test_support::sameAttributes;
using test_support::ScopedNoraw;

std::string frame(unsigned char id, const std::string& payload) {
  std::string bytes(8, '\0');
  bytes[0] = static_cast<char>(id);
  for (int i = 0; i < 4; ++i) bytes[7 - i] = static_cast<char>((payload.size() >> (8 * i)) & 0xff);
  return bytes + payload;
}

// One pump over fakes.  Every object the copiers reach is shared, so a copier
// that is still blocked when the test ends touches nothing freed.
struct PumpFixture {
  explicit PumpFixture(bool tty, int in_fd = -1, bool in_terminal = false,
                       bool close_wakes_reader = true)
      : console(new console::Console{console::ConsoleStream(in_fd, in_terminal),
                                     console::ConsoleStream(-1, false), -1}),
        input(std::make_shared<FakeInput>(close_wakes_reader)),
        out(std::make_shared<ConsoleWriter>()),
        err(std::make_shared<ConsoleWriter>()),
        connection(std::make_shared<FakeConnection>()),
        under_test(std::make_shared<Pump>(
            Pump{*console, input, out, tty ? out : err, connection, tty, ""})) {}

  std::future<Status> start() {
    auto keep = under_test;
    auto keep_console = console;
    return std::async(std::launch::async, [keep, keep_console] { return keep->run(); });
  }

  std::shared_ptr<console::Console> console;
  std::shared_ptr<FakeInput> input;
  std::shared_ptr<ConsoleWriter> out;
  std::shared_ptr<ConsoleWriter> err;
  std::shared_ptr<FakeConnection> connection;
  std::shared_ptr<Pump> under_test;
};

bool eventually(const std::function<bool()>& condition) {
  const auto deadline = std::chrono::steady_clock::now() + kPatience;
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

bool finishes(std::future<Status>& pump, milliseconds within = kPatience) {
  return pump.wait_for(within) == std::future_status::ready;
}

TEST(PumpNoTty, SplitsFramesAndHalfClosesAtEndOfInputThenWaitsForOutput) {
  PumpFixture pump(false);
  auto result = pump.start();

  pump.input->typed.push("ls -l\n");
  pump.input->typed.finish();
  ASSERT_TRUE(pump.connection->waitForWriteClose());
  EXPECT_EQ(pump.connection->received(), "ls -l\n");
  EXPECT_FALSE(finishes(result, kQuiet)) << "the output has not ended yet";

  pump.connection->output.push(frame(1, "total 0\n") + frame(2, "warning\n") + frame(0, "x"));
  pump.connection->output.finish();
  ASSERT_TRUE(finishes(result));
  EXPECT_TRUE(result.get().ok());
  EXPECT_EQ(pump.out->written(), "total 0\nx");
  EXPECT_EQ(pump.err->written(), "warning\n");
  EXPECT_EQ(pump.input->closes(), 0) << "without a TTY the console input stays open";
}

TEST(PumpNoTty, AnOutputErrorIsReturnedWhileInputIsStillOpen) {
  struct Case {
    std::string output;
    std::optional<Error> read_error;
    std::string expected;
  };
  const Case cases[] = {
      {frame(1, "partial") + frame(3, "exec failed"), std::nullopt,
       "error from daemon in stream: exec failed"},
      {frame(7, "x"), std::nullopt, "Unrecognized input header: 7"},
      {frame(1, "ok"), Error("read unix @->/var/run/docker.sock: connection reset by peer"),
       "read unix @->/var/run/docker.sock: connection reset by peer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expected);
    PumpFixture pump(false);
    auto result = pump.start();
    pump.connection->output.push(c.output);
    if (c.read_error) {
      pump.connection->output.finish(*c.read_error);
    } else {
      pump.connection->output.finish();
    }
    ASSERT_TRUE(finishes(result));
    Status status = result.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().text(), c.expected);
    EXPECT_EQ(pump.connection->writeCloses(), 0);
    pump.input->typed.finish();  // lets the input copier end
  }
}

TEST(PumpNoTty, AnInputErrorStillHalfClosesAndTheOutputDecides) {
  PumpFixture pump(false);
  auto result = pump.start();
  pump.input->typed.finish(Error("read /dev/stdin: input/output error"));
  ASSERT_TRUE(pump.connection->waitForWriteClose());
  EXPECT_FALSE(finishes(result, kQuiet));
  pump.connection->output.finish();
  ASSERT_TRUE(finishes(result));
  EXPECT_TRUE(result.get().ok());
}

TEST(PumpTty, CopiesOutputUnchangedAndRestoresTheConsoleBeforeReturning) {
  ScopedNoraw noraw(nullptr);
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = pty.attributes();

  // The input copier stays blocked in its read after the close, as a read of
  // a terminal can: the pump must not wait for it.
  PumpFixture pump(true, pty.slave.get(), true, /*close_wakes_reader=*/false);
  std::optional<bool> raw_while_running;
  pump.out->on_write = [&] {
    if (!raw_while_running) raw_while_running = looksRaw(pty.attributes());
  };
  auto result = pump.start();

  // Bytes that would be a frame header without a TTY pass unchanged.
  const std::string output = frame(2, "\x1b[1mbold") + std::string("\0\xff", 2);
  pump.connection->output.push(output);
  pump.connection->output.finish();
  ASSERT_TRUE(finishes(result));
  EXPECT_TRUE(result.get().ok());

  EXPECT_EQ(pump.out->written(), output);
  EXPECT_EQ(pump.err->written(), "");
  EXPECT_EQ(raw_while_running, std::optional<bool>(true));
  EXPECT_TRUE(sameAttributes(pty.attributes(), before));
  EXPECT_EQ(pump.input->closes(), 1);
  EXPECT_EQ(pump.connection->writeCloses(), 0) << "the input copier is still reading";
}

TEST(PumpTty, DetachKeysEndThePumpWithoutHalfClose) {
  ScopedNoraw noraw(nullptr);
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = pty.attributes();

  PumpFixture pump(true, pty.slave.get(), true);
  auto result = pump.start();
  pump.input->typed.push("ab\x10");
  pump.input->typed.push("\x11zz");
  ASSERT_TRUE(finishes(result));
  Status status = result.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().kind(), ErrorKind::detach);
  EXPECT_EQ(status.error().text(), "read escape sequence");

  EXPECT_EQ(pump.connection->received(), "ab");
  EXPECT_EQ(pump.connection->writeCloses(), 0);
  EXPECT_TRUE(sameAttributes(pty.attributes(), before));
  EXPECT_EQ(pump.input->closes(), 1);
}

// The filter works on the bytes whatever the console is: with NORAW, and
// with an input that is no terminal (the pump is not what decides on a TTY).
TEST(PumpTty, WithoutRawModeTheConsoleKeepsItsModesButDetachStillWorks) {
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = pty.attributes();
  struct Case {
    const char* noraw;
    bool in_terminal;
  };
  for (const Case& c : {Case{"1", true}, Case{nullptr, false}}) {
    SCOPED_TRACE(c.noraw ? "NORAW set" : "input not a terminal");
    ScopedNoraw noraw(c.noraw);
    PumpFixture pump(true, pty.slave.get(), c.in_terminal);
    std::optional<bool> modes_kept;
    pump.out->on_write = [&] {
      if (!modes_kept) modes_kept = sameAttributes(pty.attributes(), before);
    };
    auto result = pump.start();
    pump.connection->output.push("prompt$ ");
    ASSERT_TRUE(eventually([&] { return pump.out->written() == "prompt$ "; }));
    pump.input->typed.push("x\x10\x11");
    ASSERT_TRUE(finishes(result));
    Status status = result.get();
    ASSERT_FALSE(status.ok());
    EXPECT_EQ(status.error().kind(), ErrorKind::detach);
    EXPECT_EQ(pump.connection->received(), "x");
    EXPECT_FALSE(pump.console->in.savedState().has_value());
    EXPECT_TRUE(sameAttributes(pty.attributes(), before));
    EXPECT_EQ(modes_kept, std::optional<bool>(true));
  }
}

TEST(PumpTty, InputThatEndsSendsTheEndOfFileCharacterInsteadOfAHalfClose) {
  // The command on the container's terminal sees the end of its input as
  // after Ctrl-D at a terminal: one at the start of a line, two after a
  // partial one.  The connection stays open for the output, which decides.
  Pty pty;
  ASSERT_TRUE(pty.slave.valid());
  struct Case {
    const char* noraw;
    bool in_terminal;
    std::vector<std::string> typed;
    std::string sent;
  };
  const Case cases[] = {
      {nullptr, false, {"line\n"}, "line\n\x04"},
      {nullptr, false, {"one\n", "partial"}, "one\npartial\x04\x04"},
      {nullptr, false, {}, "\x04"},
      {nullptr, false, {"dos\r"}, "dos\r\x04"},
      {"1", true, {"typed at a cooked terminal"}, "typed at a cooked terminal\x04\x04"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sent);
    ScopedNoraw noraw(c.noraw);
    PumpFixture pump(true, pty.slave.get(), c.in_terminal);
    auto result = pump.start();
    for (const std::string& chunk : c.typed) pump.input->typed.push(chunk);
    pump.input->typed.finish();
    ASSERT_TRUE(eventually([&] { return pump.connection->received() == c.sent; }))
        << pump.connection->received();
    EXPECT_FALSE(finishes(result, kQuiet)) << "the output has not ended yet";
    pump.connection->output.push("after\r\n");
    pump.connection->output.finish();
    ASSERT_TRUE(finishes(result));
    EXPECT_TRUE(result.get().ok());
    EXPECT_EQ(pump.out->written(), "after\r\n");
    EXPECT_EQ(pump.connection->writeCloses(), 0);
  }
}

TEST(PumpTty, ARawModeFailureIsReportedAndNoCopierRuns) {
  ScopedNoraw noraw(nullptr);
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd read_end(pipe_fds[0]), write_end(pipe_fds[1]);

  // Flagged a terminal, but the attributes of a pipe cannot be read.
  PumpFixture pump(true, read_end.get(), true);
  pump.input->typed.push("typed");
  pump.input->typed.finish();
  pump.connection->output.push("out");
  pump.connection->output.finish();
  auto result = pump.start();
  ASSERT_TRUE(finishes(result));
  Status status = result.get();
  ASSERT_FALSE(status.ok());
  EXPECT_EQ(status.error().text(),
            "unable to setup input stream: unable to set IO streams as raw terminal: "
            "inappropriate ioctl for device");

  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(pump.connection->output.reads(), 0);
  EXPECT_EQ(pump.input->typed.reads(), 0);
  EXPECT_EQ(pump.connection->received(), "");
  EXPECT_EQ(pump.connection->writeCloses(), 0);
  EXPECT_EQ(pump.input->closes(), 0);
}

}  // namespace
}  // namespace vornex::pump
