#include "src/cli/console_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>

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
  if (Status status = sys::writeAll(fd_, data); !status) {
    return status.error().wrapped("write " + name_);
  }
  return data.size();
}

Result<std::size_t> FdWriter::writeParts(const std::string_view* parts, std::size_t count) {
  constexpr std::size_t kMaxVectors = 64;
  struct iovec vectors[kMaxVectors];
  std::size_t total = 0;
  std::size_t written = 0;
  // parts[first], from byte `offset` on, is where the next writev starts.
  std::size_t first = 0;
  std::size_t offset = 0;
  for (std::size_t i = 0; i < count; ++i) total += parts[i].size();
  while (written < total) {
    while (first < count && offset == parts[first].size()) {
      ++first;
      offset = 0;
    }
    std::size_t n = 0;
    for (std::size_t i = first; i < count && n < kMaxVectors; ++i, ++n) {
      std::size_t skip = i == first ? offset : 0;
      vectors[n].iov_base = const_cast<char*>(parts[i].data() + skip);
      vectors[n].iov_len = parts[i].size() - skip;
    }
    ssize_t done =
        sys::retryOnInterrupt([&] { return ::writev(fd_, vectors, static_cast<int>(n)); });
    if (done < 0) return sys::systemError("write", name_, errno);
    if (done == 0) return sys::systemError("write", name_, EIO);
    written += static_cast<std::size_t>(done);
    for (auto left = static_cast<std::size_t>(done); left > 0;) {
      std::size_t step = std::min(left, parts[first].size() - offset);
      offset += step;
      left -= step;
      if (offset == parts[first].size() && left > 0) {
        ++first;
        offset = 0;
      }
    }
  }
  return written;
}

}  // namespace vornex::cli
