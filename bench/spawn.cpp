// vornex_bench_spawn: runs one command and reports what the operating system
// counted for it, as one JSON line on descriptor 3:
//
//   vornex_bench_spawn [--private-mounts] [--ctty] -- COMMAND [ARGS...]
//
//   {"wall_s":..,"user_s":..,"sys_s":..,"maxrss_kib":..,"status":..}
//
// The command inherits descriptors 0 to 2 (the report's is closed in it).
// Wall time runs from just before fork to the return of wait4; CPU and peak
// memory are the child's own from wait4's rusage, in microseconds and KiB.
//
// Why a program of its own: a child started by Python (vfork) or measured by
// GNU time (10 ms resolution) reports either the parent's peak memory or too
// coarse a CPU time for a launcher that needs a few milliseconds.  This one is
// linked statically and uses only the C library, so the forked copy that
// becomes the command is a few hundred KiB and cannot raise the child's peak.
//
// --private-mounts: before the clock starts, move into a mount namespace of
//   our own and put fresh tmpfs on /opt (with /opt/Mirevast) and /var/log, so
//   the launcher's host marker and log file never touch the machine's files.
// --ctty: the child starts a session and takes its standard input (a
//   terminal) as controlling terminal, as a login shell's command would.
#include <errno.h>
#include <fcntl.h>
#include <sched.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace {

int fail(const char* what) {
  dprintf(2, "vornex_bench_spawn: %s: %s\n", what, strerror(errno));
  return 125;
}

int privateMounts() {
  if (unshare(CLONE_NEWNS) != 0) return fail("unshare");
  if (mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return fail("mount private");
  if (mount("vornex-bench", "/opt", "tmpfs", 0, "mode=0755") != 0) return fail("mount /opt");
  if (mkdir("/opt/Mirevast", 0755) != 0) return fail("mkdir /opt/Mirevast");
  if (mount("vornex-bench", "/var/log", "tmpfs", 0, "mode=0755") != 0) {
    return fail("mount /var/log");
  }
  // The launcher's record of each run goes to /dev/log: where the machine
  // has one (its journal), a socket of our own, bound in the private
  // /var/log and never read, takes its place, so a benchmark never writes
  // into the machine's system log and still pays for a real send.  Without
  // one the launcher's send finds nothing, as on such a machine.
  struct stat dev_log;
  if (stat("/dev/log", &dev_log) == 0) {
    int record = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const char path[] = "/var/log/.bench-dev-log";
    memcpy(address.sun_path, path, sizeof path);
    if (record < 0 || bind(record, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
      return fail("bind the private /dev/log");
    }
    // Kept open (close-on-exec) for the life of this helper.
    if (mount(path, "/dev/log", nullptr, MS_BIND, nullptr) != 0) return fail("mount /dev/log");
  }
  return 0;
}

double seconds(const struct timeval& value) {
  return static_cast<double>(value.tv_sec) + static_cast<double>(value.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
  bool private_mounts = false;
  bool ctty = false;
  int report = 3;
  int first = 1;
  for (; first < argc; ++first) {
    if (strcmp(argv[first], "--report-fd") == 0 && first + 1 < argc) {
      report = atoi(argv[++first]);
    } else if (strcmp(argv[first], "--private-mounts") == 0) {
      private_mounts = true;
    } else if (strcmp(argv[first], "--ctty") == 0) {
      ctty = true;
    } else if (strcmp(argv[first], "--") == 0) {
      ++first;
      break;
    } else {
      break;
    }
  }
  if (first >= argc) {
    dprintf(2,
            "usage: vornex_bench_spawn [--report-fd N] [--private-mounts] [--ctty] -- "
            "COMMAND [ARGS...]\n");
    return 125;
  }
  if (report < 3 || fcntl(report, F_SETFD, FD_CLOEXEC) != 0) {
    dprintf(2, "vornex_bench_spawn: the report descriptor %d is not open\n", report);
    return 125;
  }
  if (private_mounts) {
    if (int failed = privateMounts()) return failed;
  }

  struct timespec start, end;
  clock_gettime(CLOCK_MONOTONIC, &start);
  pid_t pid = fork();
  if (pid < 0) return fail("fork");
  if (pid == 0) {
    if (ctty) {
      setsid();
      ioctl(0, TIOCSCTTY, 0);
    }
    execvp(argv[first], argv + first);
    dprintf(2, "vornex_bench_spawn: %s: %s\n", argv[first], strerror(errno));
    _exit(127);
  }
  int status = 0;
  struct rusage usage;
  while (wait4(pid, &status, 0, &usage) < 0) {
    if (errno != EINTR) return fail("wait4");
  }
  clock_gettime(CLOCK_MONOTONIC, &end);
  double wall = static_cast<double>(end.tv_sec - start.tv_sec) +
                static_cast<double>(end.tv_nsec - start.tv_nsec) / 1e9;
  int code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  dprintf(report,
          "{\"wall_s\":%.6f,\"user_s\":%.6f,\"sys_s\":%.6f,\"maxrss_kib\":%ld,\"status\":%d}\n",
          wall, seconds(usage.ru_utime), seconds(usage.ru_stime), usage.ru_maxrss, code);
  return 0;
}
