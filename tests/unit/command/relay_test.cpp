#include "src/command/relay.hpp"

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

#include "command/fake_proc.hpp"
#include "command/signal_witness.hpp"
#include "src/base/unique_fd.hpp"
#include "src/command/relay.hpp"
#include "support/stub_engine.hpp"

namespace vornex::command {
namespace {

constexpr int kPatienceMs = 5000;

using test::FakeProc;
using test::kContainerId;
using test::SignalWitness;

CommandTarget targetIn(const FakeProc& proc) {
  return CommandTarget{"e1", kContainerId, proc.root()};
}

// Answers inspectExec with a scripted Pid of a running exec (or of one that
// has ended), or fails; counts the inspections.  The first pid_late answers
// of a running exec give Pid 0, as an engine does that has not yet recorded
// the process.
class FakeEngine final : public test_support::StubEngine {
 public:
  explicit FakeEngine(std::optional<long long> pid, bool running = true, int pid_late = 0)
      : pid_(pid), running_(running), pid_late_(pid_late) {}

  Result<engine::ExecInspect> inspectExec(std::string_view exec_id) override {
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

  // Every later inspection fails, as with an engine that has gone.
  void loseFromNow() { pid_.reset(); }

  std::atomic<int> inspections{0};
  std::string last_exec_id;
  bool announce = false;  // tells each inspection on standard error
  bool hang = false;      // the engine never answers the inspection

 private:
  std::optional<long long> pid_;
  bool running_;
  int pid_late_;
};

TEST(ForwardSignal, SendsTheSameSignalToTheExecsProcess) {
  for (int signo : {SIGUSR1, SIGUSR2, SIGTERM}) {
    SignalWitness witness({signo}, kPatienceMs);
    ASSERT_TRUE(witness.ready());
    FakeProc proc;
    proc.placeInContainer(witness.pid());
    FakeEngine engine(witness.pid());
    CommandRelay relay(engine, targetIn(proc));
    EXPECT_NE(relay.passOn(signo, Reach::process), nullptr);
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
  CommandRelay relay(engine, targetIn(proc));
  relay.passOn(SIGTERM, Reach::process);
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
    CommandRelay relay(engine, target);
    EXPECT_EQ(relay.passOn(SIGURG, Reach::group), nullptr) << c.name;
    EXPECT_EQ(engine.inspections.load(), 1) << c.name;
  }
  // A running exec that never gets a Pid is given up after the patience.
  FakeEngine no_pid(0LL);
  const auto started = std::chrono::steady_clock::now();
  CommandRelay relay(no_pid, targetIn(proc));
  relay.passOn(SIGURG, Reach::process, std::chrono::milliseconds(100));
  EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(100));
  EXPECT_GT(no_pid.inspections.load(), 1);
  EXPECT_EQ(witness.taken(), std::vector<int>{});
  EXPECT_EQ(group_leader.taken(), std::vector<int>{});
  EXPECT_EQ(outsider.taken(), std::vector<int>{});
}

// What the run's end learns of the command after a signal: one that ignores
// it stays (as under nohup), as its SigIgn says; of the others, the loop sees
// through the pidfd it polls the one that dies of it go, while one that
// handles it runs on.
TEST(Aftermath, TellsIgnoredHandledAndEnded) {
  struct Case {
    const char* name;
    int signo;
    const char* sig_ign;
    bool blocks;  // the witness takes the signal instead of dying of it
    Aftermath expected;
  };
  const Case cases[] = {
      {"TERM ignored (an interactive shell)", SIGTERM, "0000000000384004", true,
       Aftermath::ignores},
      {"HUP ignored (nohup)", SIGHUP, "0000000000000001", true, Aftermath::ignores},
      {"PIPE ignored", SIGPIPE, "0000000000001000", true, Aftermath::ignores},
      {"TERM handled by a trap that runs on", SIGTERM, "0000000000000000", true,
       Aftermath::still_runs},
      {"HUP ends it", SIGHUP, "0000000000000000", false, Aftermath::gone},
  };
  for (const Case& c : cases) {
    // Listening for a second one: taking the first does not end it.
    SignalWitness witness(c.blocks ? std::vector<int>{c.signo} : std::vector<int>{SIGUSR2},
                          kPatienceMs, 2);
    ASSERT_TRUE(witness.ready());
    FakeProc proc;
    proc.placeInContainer(witness.pid(), c.sig_ign);
    auto process = CommandProcess::prove(witness.pid(), kContainerId, proc.root());
    ASSERT_TRUE(process) << c.name << ": " << process.error().text();
    deliver(*process, targetIn(proc), c.signo, Reach::process);
    Result<bool> ignored = process->ignores(c.signo);
    ASSERT_TRUE(ignored) << c.name << ": " << ignored.error().text();
    EXPECT_EQ(ignored.value(), c.expected == Aftermath::ignores) << c.name;
    if (ignored.value()) continue;
    struct pollfd ended = {process->pollFd(), POLLIN, 0};
    EXPECT_EQ(::poll(&ended, 1, 300) == 1, c.expected == Aftermath::gone) << c.name;
  }
}

// Without a TTY a termination signal reaches the command's whole job, as a
// terminal's Ctrl-C or timeout does locally: the group the command leads.
// One that leads no group of its own gets the signal alone, and a group is
// never signalled through a process that does not lead it.
TEST(Deliver, GroupReachesTheWholeGroupTheCommandLeads) {
  SignalWitness leader({SIGURG}, kPatienceMs, 1, /*own_group=*/true);
  ASSERT_TRUE(leader.ready());
  // A second member of the leader's group: forked, then moved into it.
  SignalWitness member({SIGURG}, kPatienceMs);
  ASSERT_TRUE(member.ready());
  ASSERT_EQ(::setpgid(member.pid(), leader.pid()), 0);
  FakeProc proc;
  proc.placeInContainer(leader.pid());
  proc.setGroups(leader.pid(), leader.pid(), -1);
  auto process = CommandProcess::prove(leader.pid(), kContainerId, proc.root());
  ASSERT_TRUE(process) << process.error().text();
  deliver(*process, targetIn(proc), SIGURG, Reach::group);
  EXPECT_EQ(leader.taken(), std::vector<int>{SIGURG});
  EXPECT_EQ(member.taken(), std::vector<int>{SIGURG});

  // The engine's process in someone else's group: that group is left alone.
  SignalWitness follower({SIGURG}, kPatienceMs);
  SignalWitness bystander({SIGURG}, kPatienceMs, 1, /*own_group=*/true);
  ASSERT_TRUE(follower.ready() && bystander.ready());
  proc.placeInContainer(follower.pid());
  proc.setGroups(follower.pid(), bystander.pid(), -1);
  auto not_leader = CommandProcess::prove(follower.pid(), kContainerId, proc.root());
  ASSERT_TRUE(not_leader) << not_leader.error().text();
  deliver(*not_leader, targetIn(proc), SIGURG, Reach::group);
  EXPECT_EQ(follower.taken(), std::vector<int>{SIGURG});
  EXPECT_EQ(bystander.taken(), std::vector<int>{});
}

// With a TTY the hang-up reaches the command and the job in its terminal's
// foreground, when that job's leader is proven in the container.
TEST(Deliver, TerminalReachesTheForegroundJobOnlyWhenItsLeaderIsProven) {
  SignalWitness shell({SIGHUP}, kPatienceMs, 2);
  SignalWitness job({SIGHUP}, kPatienceMs, 1, /*own_group=*/true);
  SignalWitness outside_job({SIGHUP}, 500, 1, /*own_group=*/true);
  ASSERT_TRUE(shell.ready() && job.ready() && outside_job.ready());
  FakeProc proc;
  proc.placeInContainer(shell.pid());
  proc.placeInContainer(job.pid());
  proc.setGroups(shell.pid(), shell.pid(), job.pid());
  proc.setGroups(job.pid(), job.pid(), job.pid());
  auto process = CommandProcess::prove(shell.pid(), kContainerId, proc.root());
  ASSERT_TRUE(process) << process.error().text();
  deliver(*process, targetIn(proc), SIGHUP, Reach::terminal);
  EXPECT_EQ(shell.next(), SIGHUP);
  EXPECT_EQ(job.taken(), std::vector<int>{SIGHUP});

  // A foreground group whose leader is outside the container gets nothing.
  proc.place(outside_job.pid(), "0::/user.slice/user-0.slice/session-1.scope\n");
  proc.setGroups(shell.pid(), shell.pid(), outside_job.pid());
  deliver(*process, targetIn(proc), SIGHUP, Reach::terminal);
  EXPECT_EQ(shell.next(), SIGHUP);
  EXPECT_EQ(outside_job.taken(), std::vector<int>{});
}

TEST(ParseProcessGroups, ReadsTheGroupsBehindAnyCommandName) {
  struct Case {
    const char* stat;
    std::optional<std::pair<int, int>> expected;
  };
  const Case cases[] = {
      {"42 (sh) S 1 42 42 34816 42 4194560 0", std::pair{42, 42}},
      {"43 (a) b (c)) R 42 42 42 0 -1 0", std::pair{42, -1}},
      {"44 (x) S 1 0 0 0 0 0", std::nullopt},  // no group
      {"45 (x) S 1 44", std::nullopt},         // cut short
      {"no parentheses", std::nullopt},
      {"46 (x) S 1 99999999999999 1 1 1 1", std::nullopt},
  };
  for (const Case& c : cases) {
    auto groups = parseProcessGroups(c.stat);
    ASSERT_EQ(groups.has_value(), c.expected.has_value()) << c.stat;
    if (groups) {
      EXPECT_EQ(groups->group, c.expected->first) << c.stat;
      EXPECT_EQ(groups->terminal_foreground, c.expected->second) << c.stat;
    }
  }
}

// With the engine gone the kept proof still reaches the command, and only a
// live one: the engine's failure is no licence to signal anything else.
TEST(CommandRelay, TheKeptProofServesWhenTheEngineCannotAnswer) {
  SignalWitness witness({SIGUSR1}, kPatienceMs);
  ASSERT_TRUE(witness.ready());
  FakeProc proc;
  proc.placeInContainer(witness.pid());
  FakeEngine gone(std::nullopt);
  CommandRelay unkept(gone, targetIn(proc));
  EXPECT_EQ(unkept.passOn(SIGUSR1, Reach::process), nullptr);

  // Kept as the run keeps it: found while the run goes on.
  FakeEngine engine(witness.pid());
  CommandRelay relay(engine, targetIn(proc));
  auto found = findCommandProcessOnce(engine, targetIn(proc));
  ASSERT_TRUE(found && found->has_value());
  relay.keep(std::make_shared<const CommandProcess>(std::move(**found)));
  ASSERT_NE(relay.kept(), nullptr);
  engine.loseFromNow();
  EXPECT_NE(relay.passOn(SIGUSR1, Reach::process), nullptr);
  EXPECT_EQ(witness.taken(), std::vector<int>{SIGUSR1});
}

}  // namespace
}  // namespace vornex::command
