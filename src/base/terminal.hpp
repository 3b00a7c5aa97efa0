#pragma once
// Small queries on the standard descriptors.

namespace vornex::terminal {

// True when the terminal attributes of fd can be read (TCGETS succeeds).
bool isTerminal(int fd) noexcept;

// True when both descriptors are open on the same terminal device (the
// console that raw mode changes is then also where the other one writes).
bool sameTerminal(int fd, int other_fd) noexcept;

// True when fd is this process's controlling terminal and the process's
// group is not the terminal's foreground group: reading it would stop the
// process with SIGTTIN, changing its modes with SIGTTOU.  False for any other
// descriptor (a terminal that is not the controlling one never stops anyone).
bool inBackground(int fd) noexcept;

// Takes a standard descriptor for the run: switches it to blocking mode if it
// was inherited non-blocking, and tells whether it is a terminal.
bool takeStandardStream(int fd) noexcept;

// Opens /dev/null on any of descriptors 0, 1 and 2 that is closed, so that a
// file opened later (the log file, a socket) can never land on a standard
// descriptor and receive the command's output or be read as console input.
void reserveStandardDescriptors() noexcept;

}  // namespace vornex::terminal
