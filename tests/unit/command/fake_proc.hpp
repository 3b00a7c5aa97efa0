#pragma once
// A process table of the test's own: /proc/<pid>/cgroup and status files for
// real processes, so the proof of a command's process can be run against
// processes the test started, placed in the container it names.

#include <stdlib.h>
#include <sys/types.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace vornex::command::test {

// The full Id of the container the test's processes are said to run in.
inline const std::string kContainerId(
    "4f6d0c1e9b7a25f83c2d1e0a9b8c7d6e5f4a3b2c1d0e9f8a7b6c5d4e3f2a1b0c");

// A death test's statement runs in a new run of the test program, which finds
// the table of the test that started it through the environment and leaves
// its removal to that test.
class FakeProc {
 public:
  FakeProc() {
    if (const char* inherited = ::getenv(kRootVariable)) {
      root_ = inherited;
      return;
    }
    char pattern[] = "/tmp/vornex-proc-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) return;
    root_ = pattern;
    owned_ = true;
    ::setenv(kRootVariable, root_.c_str(), 1);
  }
  ~FakeProc() {
    if (!owned_) return;
    ::unsetenv(kRootVariable);
    std::error_code ignored;
    std::filesystem::remove_all(root_, ignored);
  }
  FakeProc(const FakeProc&) = delete;
  FakeProc& operator=(const FakeProc&) = delete;

  const std::string& root() const { return root_; }

  // Gives pid the cgroup lines and, when sig_ign is not empty, a status with
  // that SigIgn mask (16 hexadecimal digits).
  void place(pid_t pid, const std::string& cgroup, const std::string& sig_ign = "") const {
    std::filesystem::path dir = std::filesystem::path(root_) / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "cgroup") << cgroup;
    if (!sig_ign.empty()) {
      std::ofstream(dir / "status")
          << "Name:\tsh\nState:\tS (sleeping)\nSigBlk:\t0000000000000000\n"
          << "SigIgn:\t" << sig_ign << "\nSigCgt:\t0000000000010002\n";
    }
  }

  // Gives pid a stat file whose process group is group and whose terminal's
  // foreground group is foreground (-1: no terminal).
  void setGroups(pid_t pid, pid_t group, pid_t foreground) const {
    std::filesystem::path dir = std::filesystem::path(root_) / std::to_string(pid);
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "stat") << pid << " (sh) S 1 " << group << " " << group << " 34816 "
                                << foreground << " 4194560 0 0 0 0\n";
  }

  // In the container the way Docker's engine with cgroupfs puts it.
  void placeInContainer(pid_t pid, const std::string& sig_ign = "") const {
    place(pid, "0::/docker/" + kContainerId + "\n", sig_ign);
  }

 private:
  static constexpr const char* kRootVariable = "VORNEX_TEST_FAKE_PROC";
  std::string root_;
  bool owned_ = false;
};

}  // namespace vornex::command::test
