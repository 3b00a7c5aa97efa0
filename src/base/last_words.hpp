#pragma once
// What the process puts back and says when it must end at once, from a
// signal handler (the end's bound) or a terminate handler (an escaped
// exception): the console's modes and the record's end line, copied here
// ahead of time and used with async-signal-safe calls only.  Process-wide by
// nature, like the terminal and the signal dispositions it serves.

#include <sys/socket.h>
#include <sys/un.h>
#include <termios.h>

#include <string_view>

namespace vornex::last_words {

// The modes to put back on fd while the console is raw; forgetConsole once
// they are back (a stopped job's terminal may be another job's by then).
void keepConsole(int fd, const struct termios& modes) noexcept;
void forgetConsole() noexcept;

// The datagram that says how the run ended, to be sent if the run has not
// sent its own by then; replaces the one kept.  Longer ones are cut to the
// record's datagram size.
void keepRecordLine(int fd, const struct sockaddr_un& to, std::string_view datagram) noexcept;
// The run sent its end line (or gave up on it): nothing more to send.
void recordLineSent() noexcept;

// Puts the console back and sends the kept datagram, each at most once.
// Async-signal-safe.
void say() noexcept;

// From now on an exception that escapes anywhere does the minimum: on the
// calling thread, say(), one fixed fatal line on standard error, exit
// status 1; on any other thread, hand_over() (which must end the process
// through the calling thread) and that thread waits for the end.
void onEscapedException(void (*hand_over)(void* context), void* context) noexcept;

}  // namespace vornex::last_words
