#include "src/base/terminal.hpp"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include "src/base/sys.hpp"

namespace vornex::terminal {

bool isTerminal(int fd) noexcept {
  struct termios attributes;
  return ::ioctl(fd, TCGETS, &attributes) == 0;
}

bool sameTerminal(int fd, int other_fd) noexcept {
  struct stat status;
  struct stat other;
  return isTerminal(fd) && isTerminal(other_fd) && ::fstat(fd, &status) == 0 &&
         ::fstat(other_fd, &other) == 0 && S_ISCHR(status.st_mode) && S_ISCHR(other.st_mode) &&
         status.st_rdev == other.st_rdev;
}

bool inBackground(int fd) noexcept {
  // tcgetpgrp fails (ENOTTY) on a descriptor that is not the controlling
  // terminal.
  pid_t foreground = ::tcgetpgrp(fd);
  return foreground > 0 && foreground != ::getpgrp();
}

bool takeStandardStream(int fd) noexcept {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0 && (flags & O_NONBLOCK) != 0) {
    // The console's output is written by a thread that blocks on the
    // descriptor (console::OutputWriter); a non-blocking one inherited from
    // the caller would turn every pause of the reader into EAGAIN, a failed
    // write.
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  }
  return isTerminal(fd);
}

void reserveStandardDescriptors() noexcept {
  for (int fd = 0; fd <= 2; ++fd) {
    if (::fcntl(fd, F_GETFD) >= 0 || errno != EBADF) continue;
    // open() returns the lowest free descriptor, which is fd itself here.
    int opened =
        sys::retryOnInterrupt([&] { return ::open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY); });
    if (opened >= 0 && opened != fd) ::close(opened);
  }
}

}  // namespace vornex::terminal
