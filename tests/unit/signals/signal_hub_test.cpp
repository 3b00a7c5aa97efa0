#include "src/signals/signal_hub.hpp"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

namespace vornex {
namespace {

using std::chrono::milliseconds;

// Long enough for the dispatcher thread on a loaded machine; only waits that
// expect a signal use it, so passing runs do not sleep through it.
constexpr milliseconds kPatience{5000};

// take() that gives up after kPatience: a watchdog closes the queue, so a
// signal that never comes fails the check instead of hanging the test.
std::optional<int> takeWithin(SignalQueue& queue) {
  std::mutex mutex;
  std::condition_variable taken_changed;
  bool taken = false;
  std::thread watchdog([&] {
    std::unique_lock lock(mutex);
    if (!taken_changed.wait_for(lock, kPatience, [&] { return taken; })) queue.close();
  });
  std::optional<int> signo = queue.take();
  {
    std::lock_guard lock(mutex);
    taken = true;
  }
  taken_changed.notify_one();
  watchdog.join();
  return signo;
}

// What the queue holds now, without waiting: closing it first makes take()
// return at once, with the waiting signal or none.
std::optional<int> closeAndTake(SignalQueue& queue) {
  queue.close();
  return queue.take();
}

struct sigaction currentDisposition(int signo) {
  struct sigaction current {};
  ::sigaction(signo, nullptr, &current);
  return current;
}

bool isCatching(int signo) {
  struct sigaction current = currentDisposition(signo);
  return current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
}

// Signal tests run in a freshly started copy of the test program, where the
// hub, the dispositions and the threads are their own; a check that fails
// there prints as usual and turns into exit status 1.
class SignalHubTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

// Death tests show only the child's standard error, so the child collects
// its failures and prints them there.
template <class Body>
void runAndExit(Body body) {
  ::testing::TestPartResultArray results;
  {
    ::testing::ScopedFakeTestPartResultReporter collect(
        ::testing::ScopedFakeTestPartResultReporter::INTERCEPT_ALL_THREADS, &results);
    body();
  }
  for (int i = 0; i < results.size(); ++i) {
    const ::testing::TestPartResult& result = results.GetTestPartResult(i);
    std::fprintf(stderr, "%s:%d: %s\n", result.file_name() ? result.file_name() : "?",
                 result.line_number(), result.summary());
  }
  std::_Exit(results.size() == 0 ? 0 : 1);
}

TEST(SignalQueue, HoldsOneSignalAndDropsTheNext) {
  SignalQueue queue;
  EXPECT_TRUE(queue.offer(SIGUSR1));
  EXPECT_FALSE(queue.offer(SIGUSR2));
  EXPECT_EQ(queue.take(), SIGUSR1);
  EXPECT_EQ(closeAndTake(queue), std::nullopt);
}

TEST(SignalQueue, CloseWakesABlockedTake) {
  SignalQueue queue;
  std::optional<int> taken = 0;
  std::thread taker([&] { taken = queue.take(); });
  std::this_thread::sleep_for(milliseconds(20));
  queue.close();
  taker.join();
  EXPECT_EQ(taken, std::nullopt);
  EXPECT_FALSE(queue.offer(SIGINT));
}

TEST_F(SignalHubTest, EverySubscriberGetsItsOwnCopyAndLearnsWhichSignal) {
  auto checks = [] {
    SignalHub& hub = SignalHub::instance();
    auto reload = std::make_shared<SignalQueue>();
    auto other = std::make_shared<SignalQueue>();
    ASSERT_TRUE(hub.subscribe(reload, {SIGUSR1, SIGUSR2}).ok());
    ASSERT_TRUE(hub.subscribe(other, {SIGUSR2}).ok());

    ASSERT_EQ(::raise(SIGUSR2), 0);
    EXPECT_EQ(takeWithin(*reload), SIGUSR2);
    EXPECT_EQ(takeWithin(*other), SIGUSR2);

    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(takeWithin(*reload), SIGUSR1);
    EXPECT_EQ(closeAndTake(*other), std::nullopt);
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHubTest, TakeBlocksUntilASignalArrives) {
  auto checks = [] {
    auto queue = std::make_shared<SignalQueue>();
    ASSERT_TRUE(SignalHub::instance().subscribe(queue, {SIGTERM}).ok());
    std::thread sender([] {
      std::this_thread::sleep_for(milliseconds(50));
      ::kill(::getpid(), SIGTERM);
    });
    EXPECT_EQ(queue->take(), SIGTERM);
    sender.join();
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

// A subscriber that does not take its signal loses the next ones, while the
// others still get theirs: delivery never waits for a slot to empty.
TEST_F(SignalHubTest, AFullSlotDropsTheSignalWithoutHoldingUpOthers) {
  auto checks = [] {
    SignalHub& hub = SignalHub::instance();
    auto slow = std::make_shared<SignalQueue>();
    auto witness = std::make_shared<SignalQueue>();
    ASSERT_TRUE(hub.subscribe(slow, {SIGHUP}).ok());
    // Subscribed second, so once the witness has a signal, slow was offered it.
    ASSERT_TRUE(hub.subscribe(witness, {SIGHUP}).ok());

    for (int i = 0; i < 3; ++i) {
      ASSERT_EQ(::raise(SIGHUP), 0);
      ASSERT_EQ(takeWithin(*witness), SIGHUP);
    }
    EXPECT_EQ(closeAndTake(*slow), SIGHUP);
    EXPECT_EQ(slow->take(), std::nullopt);
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHubTest, AWithdrawnQueueGetsNothingMore) {
  auto checks = [] {
    SignalHub& hub = SignalHub::instance();
    auto leaving = std::make_shared<SignalQueue>();
    auto staying = std::make_shared<SignalQueue>();
    ASSERT_TRUE(hub.subscribe(leaving, {SIGINT, SIGQUIT}).ok());
    ASSERT_TRUE(hub.subscribe(staying, {SIGINT}).ok());
    hub.unsubscribe(leaving);

    // SIGINT still has a subscriber and stays caught; SIGQUIT had only the
    // withdrawn one and is back to its default.
    EXPECT_TRUE(isCatching(SIGINT));
    EXPECT_EQ(currentDisposition(SIGQUIT).sa_handler, SIG_DFL);
    ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_EQ(takeWithin(*staying), SIGINT);
    EXPECT_EQ(closeAndTake(*leaving), std::nullopt);
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHubTest, CatchesWithRestartOnlyWhileSubscribed) {
  auto checks = [] {
    SignalHub& hub = SignalHub::instance();
    auto queue = std::make_shared<SignalQueue>();
    ASSERT_TRUE(hub.subscribe(queue, {SIGTERM}).ok());
    EXPECT_TRUE(isCatching(SIGTERM));
    EXPECT_TRUE(currentDisposition(SIGTERM).sa_flags & SA_RESTART);
    ASSERT_EQ(::raise(SIGTERM), 0);
    EXPECT_EQ(takeWithin(*queue), SIGTERM);
    hub.unsubscribe(queue);
    EXPECT_EQ(currentDisposition(SIGTERM).sa_handler, SIG_DFL);
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHubTest, TheDefaultActionIsBackAfterTheLastWithdrawal) {
  EXPECT_EXIT(
      {
        SignalHub& hub = SignalHub::instance();
        auto first = std::make_shared<SignalQueue>();
        auto second = std::make_shared<SignalQueue>();
        if (!hub.subscribe(first, {SIGTERM}).ok()) std::_Exit(2);
        if (!hub.subscribe(second, {SIGTERM}).ok()) std::_Exit(2);
        ::raise(SIGTERM);  // caught: the process goes on
        if (takeWithin(*first) != SIGTERM) std::_Exit(3);
        hub.unsubscribe(first);
        hub.unsubscribe(second);
        ::raise(SIGTERM);
        std::_Exit(4);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST_F(SignalHubTest, UserSignalsAreIgnoredBeforeAndAfterSubscriptions) {
  auto checks = [] {
    SignalHub& hub = SignalHub::instance();
    ASSERT_TRUE(hub.ignoreUserSignals().ok());
    EXPECT_EQ(currentDisposition(SIGUSR1).sa_handler, SIG_IGN);
    EXPECT_EQ(currentDisposition(SIGUSR2).sa_handler, SIG_IGN);
    ASSERT_EQ(::raise(SIGUSR1), 0);  // ignored, not fatal

    auto reload = std::make_shared<SignalQueue>();
    ASSERT_TRUE(hub.subscribe(reload, {SIGUSR1, SIGUSR2}).ok());
    EXPECT_TRUE(isCatching(SIGUSR1));
    ASSERT_EQ(::raise(SIGUSR1), 0);
    EXPECT_EQ(takeWithin(*reload), SIGUSR1);
    hub.unsubscribe(reload);
    EXPECT_EQ(currentDisposition(SIGUSR1).sa_handler, SIG_IGN);
    EXPECT_EQ(currentDisposition(SIGUSR2).sa_handler, SIG_IGN);
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHubTest, AnIgnoredSignalIsCaughtWhileSubscribedAndIgnoredAgainAfter) {
  auto checks = [] {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(::sigaction(SIGHUP, &ignore, nullptr), 0);  // as under nohup
    SignalHub& hub = SignalHub::instance();
    auto shutdown = std::make_shared<SignalQueue>();
    ASSERT_TRUE(hub.subscribe(shutdown, {SIGHUP}).ok());
    ASSERT_EQ(::raise(SIGHUP), 0);
    EXPECT_EQ(takeWithin(*shutdown), SIGHUP);
    hub.unsubscribe(shutdown);
    EXPECT_EQ(currentDisposition(SIGHUP).sa_handler, SIG_IGN);
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

TEST_F(SignalHubTest, RefusesSignalsThatCannotBeCaughtAndChangesNothing) {
  auto checks = [] {
    SignalHub& hub = SignalHub::instance();
    auto queue = std::make_shared<SignalQueue>();
    for (int bad : {SIGKILL, SIGSTOP, 0, NSIG}) {
      Status status = hub.subscribe(queue, {SIGTERM, bad});
      ASSERT_FALSE(status.ok()) << bad;
      EXPECT_EQ(status.error().text(),
                "subscribe to signal " + std::to_string(bad) + ": invalid argument");
    }
    EXPECT_EQ(currentDisposition(SIGTERM).sa_handler, SIG_DFL);
  };
  EXPECT_EXIT(runAndExit(checks), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace vornex
