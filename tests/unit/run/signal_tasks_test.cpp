#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "command/fake_proc.hpp"
#include "command/signal_witness.hpp"
#include "src/command/relay.hpp"
#include "src/run/reload.hpp"
#include "src/run/shutdown.hpp"
#include "src/signals/signal_hub.hpp"
#include "support/stub_engine.hpp"

namespace vornex::run {
namespace {

constexpr int kPatienceMs = 5000;

using command::CommandRelay;
using command::CommandTarget;
using command::test::FakeProc;
using command::test::kContainerId;
using command::test::SignalWitness;

CommandTarget targetIn(const FakeProc& proc) {
  return CommandTarget{"e1", kContainerId, proc.root()};
}

// Names pid as the exec's running process; counts the inspections.
class FakeEngine final : public test_support::StubEngine {
 public:
  explicit FakeEngine(long long pid) : pid_(pid) {}
  Result<engine::ExecInspect> inspectExec(std::string_view) override {
    ++inspections;
    engine::ExecInspect inspected;
    inspected.Pid = pid_;
    inspected.Running = true;
    return inspected;
  }

  std::atomic<int> inspections{0};

 private:
  long long pid_;
};

// The bodies below run in a child process (death test), so the
// subscriptions and the relay threads stay out of the test program.  They
// report through the exit status.

[[noreturn]] void sendUserSignalsThroughReload() {
  SignalWitness witness({SIGUSR1, SIGUSR2}, kPatienceMs, 3);
  if (!witness.ready()) std::_Exit(2);
  // Until Reload has subscribed, a user signal must not end the run.
  if (!SignalHub::instance().takeOver().ok()) std::_Exit(2);
  static FakeEngine* engine = new FakeEngine(witness.pid());
  // Subscribed before the task runs: the signals sent at once are not lost.
  static FakeProc* proc = new FakeProc;
  proc->placeInContainer(witness.pid());
  static CommandRelay* relay = new CommandRelay(*engine, targetIn(*proc));
  std::thread([queue = subscribeReload()] { passOnSignals(*relay, queue); }).detach();
  for (int signo : {SIGUSR1, SIGUSR1, SIGUSR2}) {
    ::kill(::getpid(), signo);
    if (witness.next() != signo) std::_Exit(3);
  }
  std::_Exit(engine->inspections.load() == 3 ? 0 : 4);
}

// A signal the launcher was started with ignored stays ignored: neither
// caught nor passed on (nohup, a script's background job).
[[noreturn]] void sendSignalsIgnoredAtStart() {
  ::signal(SIGUSR1, SIG_IGN);
  ::signal(SIGHUP, SIG_IGN);
  SignalWitness witness({SIGUSR1, SIGUSR2}, kPatienceMs, 1);
  if (!witness.ready()) std::_Exit(2);
  if (!SignalHub::instance().takeOver().ok()) std::_Exit(2);
  static FakeEngine* engine = new FakeEngine(witness.pid());
  static FakeProc* proc = new FakeProc;
  proc->placeInContainer(witness.pid());
  static CommandRelay* relay = new CommandRelay(*engine, targetIn(*proc));
  std::thread([queue = subscribeReload()] { passOnSignals(*relay, queue); }).detach();
  std::thread([queue = subscribeShutdown()] {
    endOnSignal(queue, [](int) { std::_Exit(6); });
  }).detach();
  ::kill(::getpid(), SIGHUP);
  ::kill(::getpid(), SIGUSR1);
  ::kill(::getpid(), SIGUSR2);
  // Only USR2 is taken and passed on; HUP would have ended the run.
  if (witness.next() != SIGUSR2) std::_Exit(3);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::_Exit(engine->inspections.load() == 1 ? 0 : 4);
}

[[noreturn]] void handTerminationSignalToShutdown(int signo) {
  // Subscribed before the task runs: a signal sent at once is handed over,
  // never the default action that would end the process by the signal.
  if (!SignalHub::instance().takeOver().ok()) std::_Exit(2);
  std::thread([queue = subscribeShutdown()] {
    endOnSignal(queue, [](int taken) { std::_Exit(10 + taken); });
  }).detach();
  ::kill(::getpid(), signo);
  std::this_thread::sleep_for(std::chrono::milliseconds(kPatienceMs));
  std::_Exit(5);
}

TEST(Reload, ForwardsEveryUserSignalEachAfterItsOwnInspection) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeProc proc;  // the child's table
  EXPECT_EXIT(sendUserSignalsThroughReload(), ::testing::ExitedWithCode(0), "");
}

TEST(SignalPolicy, SignalsIgnoredAtStartStayIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  FakeProc proc;
  EXPECT_EXIT(sendSignalsIgnoredAtStart(), ::testing::ExitedWithCode(0), "");
}

TEST(Shutdown, HandsTheFirstTerminationSignalToTheEnd) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int signo : {SIGTERM, SIGHUP, SIGINT, SIGQUIT}) {
    EXPECT_EXIT(handTerminationSignalToShutdown(signo), ::testing::ExitedWithCode(10 + signo), "")
        << signo;
  }
}

}  // namespace
}  // namespace vornex::run
