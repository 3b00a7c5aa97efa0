#pragma once
// A pseudo-terminal pair for the console tests: the slave end plays the
// user's console, the master end the terminal emulator in front of it.

#include <fcntl.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <termios.h>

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

}  // namespace vornex::test_support
