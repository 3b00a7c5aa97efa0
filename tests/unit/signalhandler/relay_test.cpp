#include "src/signalhandler/relay.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "signalhandler/fake_proc.hpp"
#include "src/helper/signal_hub.hpp"
#include "src/helper/unique_fd.hpp"
#include "src/signalhandler/reload.hpp"
#include "src/signalhandler/shutdown.hpp"
#include "support/stub_engine.hpp"

namespace vornex::signalhandler {
namespace {

constexpr int kPatienceMs = 5000;

using test::FakeProc;
using test::kContainerId;

CommandTarget targetIn(const FakeProc& proc) {
  return CommandTarget{"e1", kContainerId, proc.root()};
}

// Answers InspectExec with a scripted Pid of a running exec (or of one that
// has ended), or fails; counts the inspections.  The first pid_late answers
// of a running exec give Pid 0, as an engine does that has not yet recorded
// the process.
class FakeEngine final : public test_support::StubEngine {
 public:
  explicit FakeEngine(std::optional<long long> pid, bool running = true, int pid_late = 0)
      : pid_(pid), running_(running), pid_late_(pid_late) {}

  Result<engine::ExecInspect> InspectExec(const Context&, std::string_view exec_id) override {
    ++inspections;
    last_exec_id = std::string(exec_id);
    if (announce) {
      std::string line = "inspected " + last_exec_id + "\n";
      (void)!::write(STDERR_FILENO, line.data(), line.size());
    }
    while (hang) std::this_thread::sleep_for(std::chrono::seconds(1));
    if (!pid_) return Error("Error response from daemon: No such exec instance: e1");
    engine::ExecInspect inspected;
    inspected.Pid = inspections <= pid_late_ ? 0 : *pid_;
    inspected.Running = running_;
    return inspected;
  }

  std::atomic<int> inspections{0};
  std::string last_exec_id;
  bool announce = false;  // tells each inspection on standard error
  bool hang = false;      // the engine never answers the inspection

 private:
  std::optional<long long> pid_;
  bool running_;
  int pid_late_;
};

// A child process that stands in for the exec's process: it takes the given
// signals (blocked, so none of them can kill it) for a while and reports each
// one it takes on a pipe, then exits.
class SignalWitness {
 public:
  // The child stops listening after listen_ms or once it has taken
  // stop_after signals; with own_group it leads a process group of its own.
  SignalWitness(std::vector<int> signals, int listen_ms, int stop_after = 1,
                bool own_group = false) {
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return;
    sigset_t set;
    sigemptyset(&set);
    for (int signo : signals) sigaddset(&set, signo);
    pid_ = ::fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls from here: the parent has threads.
      ::close(report[0]);
      if (own_group) ::setpgid(0, 0);
      ::sigprocmask(SIG_BLOCK, &set, nullptr);
      char ready = 'r';
      if (::write(report[1], &ready, 1) != 1) ::_exit(2);
      struct timespec left = {listen_ms / 1000, (listen_ms % 1000) * 1000000L};
      for (int count = 0; count < stop_after; ++count) {
        siginfo_t info;
        int signo = ::sigtimedwait(&set, &info, &left);
        if (signo < 0) ::_exit(0);
        char taken = static_cast<char>(signo);
        if (::write(report[1], &taken, 1) != 1) ::_exit(2);
      }
      ::_exit(0);
    }
    ::close(report[1]);
    report_ = UniqueFd(report[0]);
    char ready = 0;
    ready_ = ::read(report_.get(), &ready, 1) == 1 && ready == 'r';
  }
  ~SignalWitness() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }

  pid_t pid() const { return pid_; }
  bool ready() const { return ready_; }

  // The signals the child took until it stopped listening.
  std::vector<int> taken() {
    std::vector<int> signals;
    char signo;
    struct pollfd wait_for = {report_.get(), POLLIN, 0};
    while (::poll(&wait_for, 1, kPatienceMs) == 1 && ::read(report_.get(), &signo, 1) == 1) {
      signals.push_back(signo);
    }
    return signals;
  }

  // Waits for the next signal the child takes.
  std::optional<int> next() {
    char signo;
    struct pollfd wait_for = {report_.get(), POLLIN, 0};
    if (::poll(&wait_for, 1, kPatienceMs) == 1 && ::read(report_.get(), &signo, 1) == 1) {
      return signo;
    }
    return std::nullopt;
  }

 private:
  pid_t pid_ = -1;
  UniqueFd report_;
  bool ready_ = false;
};

TEST(ForwardSignal, SendsTheSameSignalToTheExecsProcess) {
  for (int signo : {SIGUSR1, SIGUSR2, SIGTERM}) {
    SignalWitness witness({signo}, kPatienceMs);
    ASSERT_TRUE(witness.ready());
    FakeProc proc;
    proc.placeInContainer(witness.pid());
    FakeEngine engine(witness.pid());
    EXPECT_TRUE(forwardSignal(Context::background(), engine, targetIn(proc), signo));
    EXPECT_EQ(engine.inspections.load(), 1);
    EXPECT_EQ(engine.last_exec_id, "e1");
    EXPECT_EQ(witness.taken(), std::vector<int>{signo}) << signo;
  }
}

// Docker's engine reports a started exec as running a moment before its Pid;
// the command may already have written output by then.
TEST(ForwardSignal, AsksARunningExecWithoutAPidAgainUntilItHasOne) {
  SignalWitness witness({SIGTERM}, kPatienceMs);
  ASSERT_TRUE(witness.ready());
  FakeProc proc;
  proc.placeInContainer(witness.pid());
  FakeEngine engine(witness.pid(), /*running=*/true, /*pid_late=*/3);
  forwardSignal(Context::background(), engine, targetIn(proc), SIGTERM);
  EXPECT_EQ(engine.inspections.load(), 4);
  EXPECT_EQ(witness.taken(), std::vector<int>{SIGTERM});
}

// Only a process proven to be the command is a target: 0 and negative ids
// would reach whole process groups, an id wider than pid_t would be cut to
// another process, and a number the engine gives for a process of its own
// host (a remote engine, another PID namespace) names an unrelated local
// process here.  SIGURG is what is sent because its default action is to do
// nothing, should it reach anyone.
TEST(ForwardSignal, SendsNothingToAProcessNotProvenToBeTheCommand) {
  SignalWitness witness({SIGURG}, 300);
  SignalWitness group_leader({SIGURG}, 300, 1, /*own_group=*/true);
  SignalWitness outsider({SIGURG}, 300);
  ASSERT_TRUE(witness.ready() && group_leader.ready() && outsider.ready());
  FakeProc proc;
  proc.placeInContainer(witness.pid());
  proc.placeInContainer(group_leader.pid());
  proc.place(outsider.pid(), "0::/user.slice/user-0.slice/session-1.scope\n");
  struct Case {
    const char* name;
    std::optional<long long> pid;
    bool running = true;
    std::string proc_root = "";  // empty: the fake one
  };
  const Case cases[] = {
      {"Pid 0, not started", 0LL, false},
      {"Pid -1", -1LL},
      {"negative Pid", -static_cast<long long>(group_leader.pid())},
      {"Pid wider than pid_t", (1LL << 32) + witness.pid()},
      {"inspection failed", std::nullopt},
      // The engine keeps the Pid of an ended exec; the number may be reused.
      {"exec ended, its old Pid", witness.pid(), false},
      {"a process outside the container", outsider.pid()},
      // The host's real table: the witness runs in no container at all.
      {"a local process named by a remote engine", witness.pid(), true, "/proc"},
      {"the launcher itself", ::getpid()},
  };
  for (const Case& c : cases) {
    FakeEngine engine(c.pid, c.running);
    CommandTarget target = targetIn(proc);
    if (!c.proc_root.empty()) target.proc_root = c.proc_root;
    EXPECT_FALSE(forwardSignal(Context::background(), engine, target, SIGURG)) << c.name;
    EXPECT_EQ(engine.inspections.load(), 1) << c.name;
  }
  // A running exec that never gets a Pid is given up after the patience.
  FakeEngine no_pid(0LL);
  const auto started = std::chrono::steady_clock::now();
  forwardSignal(Context::background(), no_pid, targetIn(proc), SIGURG,
                std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_GT(no_pid.inspections.load(), 1);
  EXPECT_EQ(witness.taken(), std::vector<int>{});
  EXPECT_EQ(group_leader.taken(), std::vector<int>{});
  EXPECT_EQ(outsider.taken(), std::vector<int>{});
}

// With a TTY, a command that ignores the termination signal passed on gets
// the hang-up; one that handles it, or that was hung up already, does not.
TEST(HangUpIfIgnored, HangsUpOnlyACommandThatIgnoresTheSignal) {
  struct Case {
    const char* name;
    int signo;
    const char* sig_ign;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"TERM ignored (an interactive shell)", SIGTERM, "0000000000384004", {SIGHUP}},
      {"QUIT ignored", SIGQUIT, "0000000000000004", {SIGHUP}},
      {"TERM handled by a trap", SIGTERM, "0000000000000000", {}},
      {"HUP ignored: never a second one", SIGHUP, "0000000000000001", {}},
  };
  for (const Case& c : cases) {
    SignalWitness witness({SIGHUP}, 300);
    ASSERT_TRUE(witness.ready());
    FakeProc proc;
    proc.placeInContainer(witness.pid(), c.sig_ign);
    auto process = CommandProcess::prove(witness.pid(), kContainerId, proc.root());
    ASSERT_TRUE(process) << c.name << ": " << process.error().text();
    hangUpIfIgnored(*process, c.signo);
    EXPECT_EQ(witness.taken(), c.expected) << c.name;
  }
}

// The end of a run hangs the command up within its time limit, also when
// the engine never answers.
TEST(HangUpCommand, SendsTheSignalAndNeverWaitsLongerThanItsLimit) {
  SignalWitness witness({SIGPIPE}, kPatienceMs);
  ASSERT_TRUE(witness.ready());
  FakeProc proc;
  proc.placeInContainer(witness.pid());
  FakeEngine engine(witness.pid());
  hangUpCommand(Context::background(), engine, targetIn(proc), SIGPIPE);
  EXPECT_EQ(witness.taken(), std::vector<int>{SIGPIPE});

  static FakeEngine* silent = new FakeEngine(witness.pid());  // its thread outlives the test
  silent->hang = true;
  const auto started = std::chrono::steady_clock::now();
  hangUpCommand(Context::background(), *silent, targetIn(proc), SIGHUP,
                std::chrono::milliseconds(200));
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1000));
}

// The bodies below run in a child process (death test), so the
// subscriptions and the relay threads stay out of the test program.  They
// report through the exit status.

[[noreturn]] void sendUserSignalsThroughReload() {
  SignalWitness witness({SIGUSR1, SIGUSR2}, kPatienceMs, 3);
  if (!witness.ready()) std::_Exit(2);
  // Until Reload has subscribed, a user signal must not end the run.
  if (!SignalHub::instance().ignoreUserSignals().ok()) std::_Exit(2);
  auto engine = std::make_shared<FakeEngine>(witness.pid());
  static const Context context = Context::background();
  static cli::Cli* cli =
      new cli::Cli{engine, cli::ConsoleStream(-1, false), cli::ConsoleStream(-1, false), -1};
  // Subscribed before the task runs: the signals sent at once are not lost.
  static FakeProc* proc = new FakeProc;
  proc->placeInContainer(witness.pid());
  std::thread([queue = subscribeReload()] {
    Reload(context, *cli, targetIn(*proc), queue);
  }).detach();
  for (int signo : {SIGUSR1, SIGUSR1, SIGUSR2}) {
    ::kill(::getpid(), signo);
    if (witness.next() != signo) std::_Exit(3);
  }
  std::_Exit(engine->inspections.load() == 3 ? 0 : 4);
}

[[noreturn]] void sendTerminationSignalThroughShutdown(int signo) {
  SignalWitness witness({signo}, kPatienceMs);
  if (!witness.ready()) std::_Exit(2);
  auto engine = std::make_shared<FakeEngine>(witness.pid());
  engine->announce = true;
  static const Context context = Context::background();
  static cli::Cli* cli =
      new cli::Cli{engine, cli::ConsoleStream(-1, false), cli::ConsoleStream(-1, false), -1};
  // Subscribed before the task runs: a signal sent at once is forwarded,
  // never the default action that would end the process by the signal.
  static FakeProc* proc = new FakeProc;
  proc->placeInContainer(witness.pid());
  std::thread([queue = subscribeShutdown()] {
    Shutdown(context, *cli, targetIn(*proc), /*tty=*/false, queue);
  }).detach();
  ::kill(::getpid(), signo);
  // Shutdown ends the process; getting to the end of this wait is a failure.
  std::this_thread::sleep_for(std::chrono::milliseconds(kPatienceMs));
  std::_Exit(5);
}

// An engine that never answers the inspection must not keep the launcher
// alive: Shutdown gives the forward its time, then ends the process.
[[noreturn]] void terminateWhileTheEngineHoldsTheInspection() {
  auto engine = std::make_shared<FakeEngine>(std::nullopt);
  engine->announce = true;
  engine->hang = true;
  static const Context context = Context::background();
  static cli::Cli* cli =
      new cli::Cli{engine, cli::ConsoleStream(-1, false), cli::ConsoleStream(-1, false), -1};
  std::thread([queue = subscribeShutdown()] {
    Shutdown(context, *cli, CommandTarget{"e1", kContainerId}, /*tty=*/true, queue,
             std::chrono::milliseconds(300));
  }).detach();
  const auto sent = std::chrono::steady_clock::now();
  ::kill(::getpid(), SIGTERM);
  while (std::chrono::steady_clock::now() - sent < std::chrono::milliseconds(kPatienceMs)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  std::_Exit(5);
}

TEST(Shutdown, EndsTheProcessAtItsTimeLimitWhenTheEngineNeverAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(terminateWhileTheEngineHoldsTheInspection(), ::testing::ExitedWithCode(1),
              "inspected e1");
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2000));
}

TEST(Reload, ForwardsEveryUserSignalEachAfterItsOwnInspection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeProc proc;  // the child's table
  EXPECT_EXIT(sendUserSignalsThroughReload(), ::testing::ExitedWithCode(0), "");
}

TEST(Shutdown, ForwardsTheFirstTerminationSignalAndExitsWithStatusOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeProc proc;  // the children's table
  for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    EXPECT_EXIT(sendTerminationSignalThroughShutdown(signo), ::testing::ExitedWithCode(1),
                "inspected e1")
        << signo;
  }
}

}  // namespace
}  // namespace vornex::signalhandler
