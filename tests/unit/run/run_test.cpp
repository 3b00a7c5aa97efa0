#include "src/run/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "command/fake_proc.hpp"
#include "command/signal_witness.hpp"
#include "src/base/unique_fd.hpp"
#include "src/engine/transport.hpp"
#include "support/pty.hpp"
#include "support/stub_engine.hpp"

namespace vornex::run {
namespace {

using std::chrono::milliseconds;
using test_support::Pty;

constexpr milliseconds kPatience{5000};

// The engine as the run's helpers meet it, in the run's own process: the
// attach hands over one end of a socket pair (the test plays the engine on
// the other), resizes are reported on a pipe and may be held for ever, and
// the exec ends with a scripted code.
class ScriptedEngine final : public test_support::StubEngine {
 public:
  struct Script {
    int stream_fd = -1;  // the run's end of the attached connection
    int report_fd = -1;  // "R<rows>x<columns>\n" for each resize asked for
    bool hold_resizes = false;
    int refuse_resizes = 0;
    int exit_code = 0;
    // Non-zero: the exec runs as this process (proven in proc_root), until
    // the run ends.
    pid_t pid = 0;
    std::string proc_root = "/proc";
  };
  explicit ScriptedEngine(Script script) : script_(script) {}

  Result<std::shared_ptr<engine::AttachedConnection>> attachExec(std::string_view, bool) override {
    auto socket = std::make_unique<engine::SocketTransport>(UniqueFd(script_.stream_fd), "test");
    auto buffered = std::make_unique<engine::BufferedTransport>(std::move(socket), "");
    return std::shared_ptr<engine::AttachedConnection>(
        std::make_shared<engine::UpgradedConnection>(std::move(buffered)));
  }
  Status resizeExec(std::string_view, unsigned height, unsigned width) override {
    std::string line = "R" + std::to_string(height) + "x" + std::to_string(width) + "\n";
    if (script_.report_fd >= 0) (void)!::write(script_.report_fd, line.data(), line.size());
    while (script_.hold_resizes) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (refused_++ < script_.refuse_resizes) return Error("cannot resize a stopped container");
    return Status::success();
  }
  Result<engine::ExecInspect> inspectExec(std::string_view) override {
    engine::ExecInspect inspected;
    inspected.Running = script_.pid != 0;
    inspected.Pid = script_.pid;
    if (script_.pid == 0) inspected.ExitCode = script_.exit_code;
    return inspected;
  }

 private:
  Script script_;
  int refused_ = 0;
};

struct Console {
  int in = -1;
  int out = -1;
  int err = -1;
};

// The run in a process of its own (it ends its process), started by fork:
// the child has only the thread that forked, and starts the run's own.
class RunChild {
 public:
  RunChild(ScriptedEngine::Script script, Console console, RunSetup setup,
           const std::function<void()>& before = {}) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return;
    script.stream_fd = pair[1];
    pid_ = ::fork();
    if (pid_ == 0) {
      // The logger writes standard error; only the run's own descriptors
      // stay open, so an end the test closes is the run's end of input.
      if (console.err >= 0) ::dup2(console.err, STDERR_FILENO);
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != console.in && fd != console.out && fd != console.err && fd != pair[1] &&
            fd != script.report_fd) {
          ::close(fd);
        }
      }
      if (before) before();
      const StartingDispositions starting = StartingDispositions::read();
      auto engine = std::make_shared<ScriptedEngine>(script);
      auto* session = new session::Session{
          engine, console::Console{console::ConsoleStream(console.in, ::isatty(console.in) == 1),
                                   console::ConsoleStream(console.out, ::isatty(console.out) == 1),
                                   console.err}};
      auto* run = new Run(
          *session, command::CommandTarget{"e1", command::test::kContainerId, script.proc_root},
          setup, starting);
      run->execute();
    }
    ::close(pair[1]);
    engine_ = UniqueFd(pair[0]);
  }
  ~RunChild() {
    if (pid_ > 0 && !waited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  int engine() const { return engine_.get(); }

  // The exit status, or -1 when the run does not end within patience.
  int wait(milliseconds patience = kPatience) {
    const auto give_up = std::chrono::steady_clock::now() + patience;
    for (;;) {
      int status = 0;
      pid_t done = ::waitpid(pid_, &status, WNOHANG);
      if (done == pid_) {
        waited_ = true;
        return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      }
      if (std::chrono::steady_clock::now() > give_up) return -1;
      std::this_thread::sleep_for(milliseconds(5));
    }
  }

  // How many threads the run has now.
  int threads() const {
    int count = 0;
    std::error_code error;
    for (auto it =
             std::filesystem::directory_iterator("/proc/" + std::to_string(pid_) + "/task", error);
         it != std::filesystem::directory_iterator(); ++it) {
      ++count;
    }
    return count;
  }

 private:
  pid_t pid_ = -1;
  bool waited_ = false;
  UniqueFd engine_;
};

struct Pipe {
  Pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) == 0) {
      read_end = UniqueFd(fds[0]);
      write_end = UniqueFd(fds[1]);
    }
  }
  UniqueFd read_end;
  UniqueFd write_end;
};

void writeAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n <= 0) return;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Everything until the end of fd, or until nothing more comes within wait.
std::string readToEnd(int fd, milliseconds wait = kPatience) {
  std::string got;
  char buffer[4096];
  for (;;) {
    struct pollfd ready = {fd, POLLIN, 0};
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) return got;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return got;
    got.append(buffer, static_cast<std::size_t>(n));
  }
}

std::string frame(char stream, std::string_view payload) {
  std::string framed(8, '\0');
  framed[0] = stream;
  const auto size = static_cast<std::uint32_t>(payload.size());
  for (int i = 0; i < 4; ++i) framed[7 - i] = static_cast<char>((size >> (8 * i)) & 0xff);
  return framed + std::string(payload);
}

RunSetup plainSetup(bool tty) {
  RunSetup setup;
  setup.tty = tty;
  setup.attach_stdin = setup.attach_stdout = setup.attach_stderr = true;
  return setup;
}

// Without a TTY: the input reaches the engine and its end is a half-close;
// the frames are split to standard output and error; the exec's code is the
// status.
TEST(Run, CopiesBothWaysAndExitsWithTheCommandsCode) {
  Pipe in, out, err;
  ScriptedEngine::Script script;
  script.exit_code = 7;
  RunChild run(script, {in.read_end.get(), out.write_end.get(), err.write_end.get()},
               plainSetup(false));
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  writeAll(in.write_end.get(), "hello\n");
  in.write_end.reset();
  EXPECT_EQ(readToEnd(run.engine()), "hello\n") << "the input, then its end";
  writeAll(run.engine(), frame(1, "out\n") + frame(2, "err\n") + frame(1, "more\n"));
  ::shutdown(run.engine(), SHUT_WR);
  EXPECT_EQ(run.wait(), 7);
  EXPECT_EQ(readToEnd(out.read_end.get()), "out\nmore\n");
  EXPECT_EQ(readToEnd(err.read_end.get()), "err\n");
}

// An engine that holds a resize answer holds no key and no output: the loop
// never waits for an answer.  And the run has at most four threads.
TEST(Run, KeysAndOutputFlowWhileTheEngineHoldsAResize) {
  Pty pty(30, 100);
  ASSERT_TRUE(pty.slave.valid());
  const struct termios before = pty.attributes();
  Pipe reports, err;
  ScriptedEngine::Script script;
  script.report_fd = reports.write_end.get();
  script.hold_resizes = true;
  RunChild run(script, {pty.slave.get(), pty.slave.get(), err.write_end.get()}, plainSetup(true));
  reports.write_end.reset();
  EXPECT_EQ(test_support::readFor(reports.read_end.get(), 8, kPatience), "R30x100\n")
      << "the first resize is asked for, and held";
  writeAll(pty.master.get(), "ab");
  EXPECT_EQ(test_support::readFor(run.engine(), 2, kPatience), "ab");
  writeAll(run.engine(), "xyz");
  EXPECT_EQ(test_support::readFor(pty.master.get(), 3, kPatience), "xyz");
  EXPECT_TRUE(test_support::looksRaw(pty.attributes()));
#if !defined(__SANITIZE_THREAD__)
  // The loop, the console's writer and the engine's two helpers.
  EXPECT_LE(run.threads(), 4);
#endif
  ::shutdown(run.engine(), SHUT_WR);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_TRUE(test_support::sameAttributes(pty.attributes(), before));
}

// The first resize is tried again a few times; a window change sends the
// size once more.
TEST(Run, TheFirstResizeIsRetriedAndAWindowChangeFollowed) {
  Pty pty(30, 100);
  ASSERT_TRUE(pty.slave.valid());
  Pipe reports, err;
  ScriptedEngine::Script script;
  script.report_fd = reports.write_end.get();
  script.refuse_resizes = 2;
  RunChild run(script, {pty.slave.get(), pty.slave.get(), err.write_end.get()}, plainSetup(true));
  reports.write_end.reset();
  err.write_end.reset();
  EXPECT_EQ(test_support::readFor(reports.read_end.get(), 24, kPatience),
            "R30x100\nR30x100\nR30x100\n");
  pty.resize(40, 120);
  ::kill(run.pid(), SIGWINCH);
  EXPECT_EQ(test_support::readFor(reports.read_end.get(), 8, kPatience), "R40x120\n");
  ::shutdown(run.engine(), SHUT_WR);
  EXPECT_EQ(run.wait(), 0);
  EXPECT_EQ(readToEnd(err.read_end.get(), milliseconds(500)).find("failed to resize"),
            std::string::npos);
}

// After a termination signal (one the parent left blocked) the stream is
// still copied to its end: what the command writes on its way out arrives.
// The status stays 1.
TEST(Run, ATerminationSignalStillCopiesTheRestOfTheStream) {
  Pipe in, out, err;
  RunChild run({}, {in.read_end.get(), out.write_end.get(), err.write_end.get()}, plainSetup(false),
               [] {
                 sigset_t term;
                 sigemptyset(&term);
                 sigaddset(&term, SIGTERM);
                 ::sigprocmask(SIG_BLOCK, &term, nullptr);
               });
  in.read_end.reset();
  out.write_end.reset();
  err.write_end.reset();
  writeAll(run.engine(), frame(1, "started\n"));
  EXPECT_EQ(test_support::readFor(out.read_end.get(), 8, kPatience), "started\n");
  ::kill(run.pid(), SIGTERM);
  std::this_thread::sleep_for(milliseconds(300));
  writeAll(run.engine(), frame(1, "cleanup-done\n"));
  ::shutdown(run.engine(), SHUT_WR);
  EXPECT_EQ(run.wait(), 1);
  EXPECT_EQ(readToEnd(out.read_end.get()), "cleanup-done\n");
}

// Sends output frames as the engine would until the run takes no more: far
// more than the pipe and the run's queue take.
void floodUntilStalled(int engine_fd) {
  const std::string chunk = frame(1, std::string(64 * 1024, 'a'));
  for (int i = 0; i < 64; ++i) {
    struct pollfd ready = {engine_fd, POLLOUT, 0};
    if (::poll(&ready, 1, 200) <= 0) return;
    writeAll(engine_fd, chunk);
  }
}

// A reader that stops reading holds no end: after a termination signal the
// run is gone within its bound, with status 1.
TEST(Run, AStalledReaderDoesNotHoldTheEnd) {
  Pipe in, out, err;
  RunChild run({}, {in.read_end.get(), out.write_end.get(), err.write_end.get()},
               plainSetup(false));
  in.read_end.reset();
  out.write_end.reset();
  floodUntilStalled(run.engine());
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(kEndBound + milliseconds(8000)), 1) << "ended, not hung";
}

// The end's bound holds with no queued-signal slot to spare (a POSIX timer
// needs one) while the loop's thread is blocked writing its own line: the
// command ignores the signal and stays, and the "left running" line goes to
// standard error, the same stalled pipe as the output.
TEST(Run, TheEndsBoundHoldsWithNoQueuedSignalToSpareAndAStalledStandardError) {
  command::test::SignalWitness witness({SIGTERM}, 20000, 100);
  ASSERT_TRUE(witness.ready());
  command::test::FakeProc proc;
  proc.placeInContainer(witness.pid());
  ScriptedEngine::Script script;
  script.pid = witness.pid();
  script.proc_root = proc.root();
  Pipe in, out;
  RunChild run(script, {in.read_end.get(), out.write_end.get(), out.write_end.get()},
               plainSetup(false), [] {
                 struct rlimit none {};
                 ::setrlimit(RLIMIT_SIGPENDING, &none);
               });
  in.read_end.reset();
  out.write_end.reset();
  floodUntilStalled(run.engine());
  ::kill(run.pid(), SIGTERM);
  EXPECT_EQ(run.wait(kEndBound + milliseconds(8000)), 1) << "ended, not hung";
}

// The user signals reach the command, each after an inspection of its own;
// one the launcher was started with ignored stays ignored (nohup); the
// alarm, like every signal with no other use, ends the run as TERM does.
TEST(Run, PassesUserSignalsOnLeavesIgnoredOnesAndEndsOnAnAlarm) {
  command::test::SignalWitness witness({SIGUSR1, SIGUSR2}, 5000, 2);
  ASSERT_TRUE(witness.ready());
  command::test::FakeProc proc;
  proc.placeInContainer(witness.pid());
  Pipe in, out, err;
  ScriptedEngine::Script script;
  script.pid = witness.pid();
  script.proc_root = proc.root();
  RunChild run(script, {in.read_end.get(), out.write_end.get(), err.write_end.get()},
               plainSetup(false), [] { ::signal(SIGUSR1, SIG_IGN); });
  in.read_end.reset();
  in.write_end.reset();
  EXPECT_EQ(readToEnd(run.engine()), "") << "the run is under way: the input has ended";
  ::kill(run.pid(), SIGUSR1);
  ::kill(run.pid(), SIGUSR2);
  EXPECT_EQ(witness.next(), SIGUSR2);
  ::kill(run.pid(), SIGUSR2);
  EXPECT_EQ(witness.next(), SIGUSR2);
  ::kill(run.pid(), SIGALRM);
  EXPECT_EQ(run.wait(), 1);
}

// The detach keys end the run with status 1 and no half-close: the command
// runs on.  Without raw mode (NORAW) the end of the console's input is the
// terminal's end-of-file character, after a partial line twice.
TEST(Run, DetachKeysAndTheEndOfFileCharacter) {
  {
    Pty pty(24, 80);
    Pipe err;
    RunChild run({}, {pty.slave.get(), pty.slave.get(), err.write_end.get()}, plainSetup(true));
    err.write_end.reset();
    // Typed once raw: a cooked terminal would take Ctrl-Q for flow control.
    const auto give_up = std::chrono::steady_clock::now() + kPatience;
    while (!test_support::looksRaw(pty.attributes()) && std::chrono::steady_clock::now() < give_up)
      std::this_thread::sleep_for(milliseconds(2));
    writeAll(pty.master.get(), "ls\x10\x11");
    EXPECT_EQ(test_support::readFor(run.engine(), 2, kPatience), "ls");
    EXPECT_EQ(run.wait(), 1);
    EXPECT_NE(readToEnd(err.read_end.get()).find("Error hijack output"), std::string::npos);
  }
  {
    Pty pty(24, 80);
    Pipe err;
    RunSetup setup = plainSetup(true);
    setup.raw_mode = false;
    RunChild run({}, {pty.slave.get(), pty.slave.get(), err.write_end.get()}, setup);
    // Cooked: Ctrl-D hands the partial line over, a second one ends the
    // input, which the engine gets as two, the way the user typed them.
    writeAll(pty.master.get(), "abc\x04");
    EXPECT_EQ(test_support::readFor(run.engine(), 3, kPatience), "abc");
    writeAll(pty.master.get(), "\x04");
    EXPECT_EQ(test_support::readFor(run.engine(), 2, kPatience), "\x04\x04");
    ::shutdown(run.engine(), SHUT_WR);
    EXPECT_EQ(run.wait(), 0);
  }
}

}  // namespace
}  // namespace vornex::run
