/*
 * Tests the proof that a pid belongs to a container's command, from matching one cgroup line up to
 * signalling the proven process. Sleeper supplies real child processes, and FakeProc the cgroup
 * and status files that say where each one runs, so prove is given proc.root() in place of /proc.
 * A child must be placed in that table before it can be proven.
 */
#include "src/command/command_process.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "command/fake_proc.hpp"

namespace vornex::command {
namespace {

using test::FakeProc;
using test::kContainerId;

TEST(CgroupNamesContainer, KnowsEachEnginesPlaceAndNothingNearIt) {
  const std::string id = kContainerId;
  struct Case {
    std::string line;
    bool inside;
  };
  // The full Id has to stand by itself in a path component or behind an engine's prefix: an extra
  // 0 after it, an x before it or only its first 12 digits do not match.
  const Case cases[] = {
      {"0::/docker/" + id, true},                                     // cgroupfs, v2
      {"4:memory:/docker/" + id, true},                               // cgroupfs, v1
      {"0::/system.slice/docker-" + id + ".scope", true},             // systemd
      {"0::/machine.slice/libpod-" + id + ".scope/container", true},  // podman, systemd
      {"0::/libpod_parent/libpod-" + id, true},                       // podman, cgroupfs
      {"0::/kubepods/pod1/crio-" + id + ".scope", true},
      {"0::/docker/" + id + "/init.scope", true},  // a group the container made itself
      {"0::/machine.slice/libpod-conmon-" + id + ".scope", false},  // the engine's monitor
      {"0::/docker/" + id.substr(0, 12), false},
      {"0::/docker/" + id + "0", false},
      {"0::/docker/x" + id, false},
      {"0::/docker/" + std::string(64, 'a'), false},
      {"0::/user.slice/user-0.slice/session-1.scope", false},
      {"0::/", false},
      {"", false},
      {id, false},  // no path at all
  };
  for (const Case& c : cases) EXPECT_EQ(cgroupNamesContainer(c.line, id), c.inside) << c.line;
}

// A child that waits to be killed.
class Sleeper {
 public:
  Sleeper() {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ~Sleeper() { end(); }
  void end() {
    // Covers a failed fork and a second call, as when the destructor follows an explicit end: kill
    // with -1 would reach every process the caller may signal.
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_;
};

TEST(CommandProcess, IsProvenOnlyForALiveProcessOfTheContainer) {
  Sleeper inside;
  Sleeper outside;
  Sleeper gone;
  ASSERT_GT(inside.pid(), 0);
  FakeProc proc;
  proc.placeInContainer(inside.pid());
  proc.place(outside.pid(), "0::/docker/" + std::string(64, 'b') + "\n");
  proc.placeInContainer(gone.pid());
  // Copied before end, which resets the Sleeper's pid to -1 and would turn this case into the Pid
  // -1 one.
  const pid_t gone_pid = gone.pid();
  gone.end();  // reaped: its number is free for anyone

  auto proven = CommandProcess::prove(inside.pid(), kContainerId, proc.root());
  ASSERT_TRUE(proven) << proven.error().text();
  EXPECT_EQ(proven->pid(), inside.pid());

  struct Case {
    const char* name;
    long long pid;
    std::string container_id;
    std::string proc_root;
  };
  // The reaped child's cgroup file stays in the table, so its refusal cannot come from a missing
  // file. The limit row passes 4194305, one above 2^22.
  const Case cases[] = {
      {"another container", outside.pid(), kContainerId, proc.root()},
      {"the real table: no container at all", inside.pid(), kContainerId, "/proc"},
      {"ended and reaped", gone_pid, kContainerId, proc.root()},
      {"no cgroup to read", ::getppid(), kContainerId, proc.root()},
      {"a short container Id", inside.pid(), kContainerId.substr(0, 12), proc.root()},
      {"Pid 0", 0, kContainerId, proc.root()},
      {"Pid -1", -1, kContainerId, proc.root()},
      {"Pid beyond the kernel's limit", (1LL << 22) + 1, kContainerId, proc.root()},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(CommandProcess::prove(c.pid, c.container_id, c.proc_root)) << c.name;
  }
}

TEST(CommandProcess, SignalsThroughItsPidfdAndNeverTheNextHolderOfTheNumber) {
  Sleeper child;
  FakeProc proc;
  // Signal n is bit n - 1 of the mask: 0x4000 is bit 14, so SIGTERM (15) counts as ignored and
  // SIGINT (2) does not.
  proc.placeInContainer(child.pid(), "0000000000004000");
  auto process = CommandProcess::prove(child.pid(), kContainerId, proc.root());
  ASSERT_TRUE(process) << process.error().text();
  EXPECT_EQ(process->ignores(SIGTERM).value(), true);
  EXPECT_EQ(process->ignores(SIGINT).value(), false);
  child.end();
  // The process has gone; whoever holds its number now gets nothing.
  EXPECT_FALSE(process->signal(SIGTERM));
  EXPECT_FALSE(process->ignores(SIGTERM));
}

}  // namespace
}  // namespace vornex::command
