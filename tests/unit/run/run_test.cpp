#include "src/run/run.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>

#include "command/fake_proc.hpp"
#include "command/signal_witness.hpp"
#include "src/signals/signal_hub.hpp"
#include "support/stub_engine.hpp"

namespace vornex::run {
namespace {

using command::test::FakeProc;
using command::test::kContainerId;
using command::test::SignalWitness;

// Names pid as the exec's running process, or never answers at all.
class FakeEngine final : public test_support::StubEngine {
 public:
  explicit FakeEngine(long long pid, bool hang = false) : pid_(pid), hang_(hang) {}
  Result<engine::ExecInspect> inspectExec(std::string_view) override {
    while (hang_) std::this_thread::sleep_for(std::chrono::seconds(1));
    engine::ExecInspect inspected;
    inspected.Pid = pid_;
    inspected.Running = true;
    return inspected;
  }

 private:
  long long pid_;
  bool hang_;
};

// A sanitizer's runtime does work of its own when a process with threads
// exits (ThreadSanitizer checks every thread's state).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr std::chrono::milliseconds kSanitizerExitSlack{1500};
#else
constexpr std::chrono::milliseconds kSanitizerExitSlack{0};
#endif

session::Session* sessionFor(std::shared_ptr<engine::EngineClient> engine) {
  // Never deleted: the run's tasks use it until the process ends.
  return new session::Session{std::move(engine),
                              console::Console{console::ConsoleStream(-1, false),
                                               console::ConsoleStream(-1, false), STDERR_FILENO}};
}

// An engine that never answers must not keep the launcher alive after a
// termination signal: it is gone within 2 seconds, with status 1.
[[noreturn]] void terminateWhileTheEngineHoldsTheInspection() {
  if (!SignalHub::instance().takeOver().ok()) std::_Exit(2);
  auto* run = new Run(*sessionFor(std::make_shared<FakeEngine>(0, /*hang=*/true)),
                      command::CommandTarget{"e1", kContainerId}, /*tty=*/true);
  run->begin();
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::seconds(5));
  std::_Exit(5);
}

TEST(Run, EndsWithinTwoSecondsOfATerminationSignalWhenTheEngineNeverAnswers) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // A death test starts the test program anew, which under a sanitizer alone
  // takes a while: that much is not the launcher's.
  auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(std::_Exit(1), ::testing::ExitedWithCode(1), "");
  const auto overhead = std::chrono::steady_clock::now() - started;
  started = std::chrono::steady_clock::now();
  EXPECT_EXIT(terminateWhileTheEngineHoldsTheInspection(), ::testing::ExitedWithCode(1), "");
  EXPECT_LT(std::chrono::steady_clock::now() - started - overhead,
            std::chrono::milliseconds(2000) + kSanitizerExitSlack);
}

// Any fatal report once the run has begun ends it the one way: the command
// without a TTY gets the SIGPIPE its broken output would give it, and the
// report is the last line.
[[noreturn]] void reportFatallyDuringTheRun(pid_t command, const std::string& proc_root) {
  if (!SignalHub::instance().takeOver().ok()) std::_Exit(2);
  auto* run = new Run(*sessionFor(std::make_shared<FakeEngine>(command)),
                      command::CommandTarget{"e1", kContainerId, proc_root},
                      /*tty=*/false);
  run->begin();
  run->commandStarted();
  log().fatal().error(Error("cause")).msg("Something broke");
}

TEST(Run, AFatalReportHangsTheCommandUpBeforeTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");
  SignalWitness command({SIGPIPE}, 10000, 1, /*own_group=*/true);
  ASSERT_TRUE(command.ready());
  FakeProc proc;
  proc.placeInContainer(command.pid(), "0000000000000000");
  proc.setGroups(command.pid(), command.pid(), -1);
  EXPECT_EXIT(reportFatallyDuringTheRun(command.pid(), proc.root()), ::testing::ExitedWithCode(1),
              "\"level\":\"fatal\".*Something broke");
  EXPECT_EQ(command.next(), SIGPIPE);
}

}  // namespace
}  // namespace vornex::run
