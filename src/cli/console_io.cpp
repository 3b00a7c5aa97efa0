#include "src/cli/console_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include "src/helper/sys.hpp"

namespace vornex::cli {

namespace {
Error alreadyClosed(const std::string& name) {
  return Error("close " + name + ": file already closed");
}
}  // namespace

ConsoleInput::ConsoleInput(int fd, std::string name)
    : fd_(fd), name_(std::move(name)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

ReadResult ConsoleInput::read(char* buffer, std::size_t size) {
  for (;;) {
    // The console was closed because the run is ending: for the input copier
    // that is the end of its input, not a failure worth a warning.
    if (closed_.load(std::memory_order_acquire)) return {0, endOfStream()};
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = sys::retryOnInterrupt([&] { return ::poll(fds, wake_.valid() ? 2 : 1, -1); });
    if (ready < 0) return {0, sys::systemError("read", name_, errno)};
    if (fds[1].revents != 0 || closed_.load(std::memory_order_acquire)) {
      return {0, endOfStream()};
    }
    ssize_t n = sys::readSome(fd_, buffer, size);
    if (n > 0) return {static_cast<std::size_t>(n), std::nullopt};
    if (n == 0) return {0, endOfStream()};
    // A terminal that hung up reports EIO: that is the end of the input.
    if (errno == EIO) return {0, endOfStream()};
    // Inherited in non-blocking mode and switched back meanwhile by someone
    // else: wait again rather than fail.
    if (errno == EAGAIN) continue;
    return {0, sys::systemError("read", name_, errno)};
  }
}

Status ConsoleInput::close() {
  if (closed_.exchange(true, std::memory_order_acq_rel)) return alreadyClosed(name_);
  if (wake_.valid()) {
    std::uint64_t one = 1;
    [[maybe_unused]] auto ignored = ::write(wake_.get(), &one, sizeof one);
  }
  int null_fd = sys::retryOnInterrupt([] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); });
  if (null_fd < 0) return sys::systemError("close", name_, errno);
  // dup2 swaps the descriptor atomically: its number stays taken throughout.
  int result = sys::retryOnInterrupt([&] { return ::dup2(null_fd, fd_); });
  int err = errno;
  ::close(null_fd);
  if (result < 0) return sys::systemError("close", name_, err);
  return Status::success();
}

Result<std::size_t> FdWriter::write(std::string_view data) {
  auto outcome = sys::writeAll(fd_, data);
  if (outcome.errnum != 0) return sys::systemError("write", name_, outcome.errnum);
  return outcome.written;
}

}  // namespace vornex::cli
