#include "src/console/foreground.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vornex::console {
namespace {

// A /proc of the test's own: each process a stat line.
class FakeProc {
 public:
  FakeProc() {
    char pattern[] = "/tmp/vornex-fg-XXXXXX";
    root_ = ::mkdtemp(pattern);
  }
  ~FakeProc() { std::filesystem::remove_all(root_); }

  void add(pid_t pid, const std::string& comm, pid_t ppid, pid_t group, pid_t session,
           pid_t tpgid) const {
    std::filesystem::create_directories(root_ + "/" + std::to_string(pid));
    std::ofstream(root_ + "/" + std::to_string(pid) + "/stat")
        << pid << " (" << comm << ") S " << ppid << " " << group << " " << session << " 34816 "
        << tpgid << " 4194560 100 0 0 0\n";
  }
  const std::string& root() const { return root_; }

 private:
  std::string root_;
};

// Only sudo's own parking asks for the foreground; every shell's background
// job waits for it.
TEST(ParkedBySudo, TellsSudosPtyFromAShellsBackgroundJob) {
  // sudo's main process 50 (in the foreground of the user's terminal), its
  // monitor 100 leading the pty's session, the command's group 200.
  struct Case {
    const char* name;
    pid_t foreground, session, group;
    pid_t main_tpgid;          // the user's terminal foreground, as sudo's main process sees it
    const char* monitor_comm;  // the session leader
    pid_t group_leader_ppid;   // who started the command's group
    bool parked;
  };
  const Case cases[] = {
      {"sudo prog | cat", 100, 100, 200, 50, "sudo", 100, true},
      {"sudo sh -c prog 2>pipe: a wrapper leads the group", 100, 100, 200, 50, "sudo", 100, true},
      {"bash -i, prog &", 100, 100, 200, 50, "bash", 100, false},
      {"sudo prog 2>pipe &: sudo itself in the background", 100, 100, 200, 60, "sudo", 100, false},
      {"sudo -s, then prog &: a root shell holds the terminal", 300, 100, 200, 50, "sudo", 100,
       false},
      {"a job control shell under sudo started the group", 100, 100, 200, 50, "sudo", 300, false},
      {"in the foreground's own group", 100, 100, 100, 50, "sudo", 100, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeProc proc;
    proc.add(50, "sudo", 1, 50, 50, c.main_tpgid);
    proc.add(100, c.monitor_comm, 50, 100, 100, c.foreground);
    proc.add(200, "vornex", c.group_leader_ppid, 200, 100, c.foreground);
    EXPECT_EQ(parkedBySudo(c.foreground, c.session, c.group, proc.root()), c.parked);
  }
  FakeProc empty;
  EXPECT_FALSE(parkedBySudo(100, 100, 200, empty.root())) << "nothing readable: wait";
}

}  // namespace
}  // namespace vornex::console
