#pragma once
// A pseudo-terminal pair for the console tests: the slave end plays the
// user's console, the master end the terminal emulator in front of it; and
// the checks those tests make on a terminal's modes.

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>

#include "src/base/unique_fd.hpp"

namespace vornex::test_support {

struct Pty {
  // Both ends invalid when the system has no pseudo-terminal to give.
  Pty() {
    master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
    if (!master.valid() || ::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return;
    slave = UniqueFd(::open(::ptsname(master.get()), O_RDWR | O_NOCTTY | O_CLOEXEC));
  }
  Pty(unsigned short rows, unsigned short columns) : Pty() { resize(rows, columns); }

  void resize(unsigned short rows, unsigned short columns) {
    struct winsize size {};
    size.ws_row = rows;
    size.ws_col = columns;
    size.ws_xpixel = 640;  // never sent
    ::ioctl(master.get(), TIOCSWINSZ, &size);
  }

  struct termios attributes() const {
    struct termios current {};
    ::tcgetattr(slave.get(), &current);
    return current;
  }

  UniqueFd master;
  UniqueFd slave;
};

inline bool sameAttributes(const struct termios& a, const struct termios& b) {
  return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag &&
         a.c_lflag == b.c_lflag && a.c_cc[VMIN] == b.c_cc[VMIN] && a.c_cc[VTIME] == b.c_cc[VTIME];
}

// Raw mode as a program on the console sees it: no line editing or signal
// keys, no echo, no output processing.
inline bool looksRaw(const struct termios& a) {
  return !(a.c_lflag & (ICANON | ECHO | ISIG)) && !(a.c_oflag & OPOST);
}

// Reads fd until `count` bytes have come or nothing more comes within wait.
inline std::string readFor(int fd, std::size_t count, std::chrono::milliseconds wait) {
  std::string got;
  char buffer[256];
  while (got.size() < count) {
    struct pollfd ready {
      fd, POLLIN, 0
    };
    if (::poll(&ready, 1, static_cast<int>(wait.count())) <= 0) break;
    ssize_t n = ::read(fd, buffer, std::min(sizeof buffer, count - got.size()));
    if (n <= 0) break;
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

}  // namespace vornex::test_support
