#pragma once
// Thin wrappers over system calls: EINTR is retried here and never seen by
// callers, and system errors get the "op path: reason" text users see.

#include <sys/types.h>

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "src/base/result.hpp"

namespace vornex::sys {

// Runs a system call until it stops failing with EINTR.
template <class Call>
auto retryOnInterrupt(Call&& call) {
  for (;;) {
    auto result = call();
    if (result == -1 && errno == EINTR) continue;
    return result;
  }
}

// The reason for an errno in lower case ("permission denied").
std::string reasonText(int errnum);

// "op path: reason", e.g. "open /var/log/vornex.log: permission denied".
Error systemError(std::string_view op, std::string_view path, int errnum);

// "op: reason" for calls that name no path.
Error systemError(std::string_view op, int errnum);

// Writes all of data, looping over short writes.  The error is the reason
// alone, for the caller to prefix with "write <name>".  written, when given,
// counts the bytes that went out, also when the write failed part way.
Status writeAll(int fd, std::string_view data, std::size_t* written = nullptr);

// Reads up to size bytes; returns the count, 0 at end of input, or -1 with errno.
ssize_t readSome(int fd, void* buffer, std::size_t size) noexcept;

// Ends the process at once with status, running no destructors or atexit
// handlers, so detached threads cannot race a teardown.
[[noreturn]] void exitNow(int status) noexcept;

}  // namespace vornex::sys
