#include "src/console/console_io.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "src/base/sys.hpp"
#include "src/base/terminal.hpp"

namespace vornex::console {

namespace {
// How often a read in the background looks whether the job is in the
// foreground again.
constexpr int kForegroundCheckMs = 100;

Error outputError(const std::string& name, int errnum) {
  return Error(sys::systemError("write", name, errnum).text(), ErrorKind::console_output);
}

Error alreadyClosed(const std::string& name) {
  return Error("close " + name + ": file already closed");
}
}  // namespace

ConsoleInput::ConsoleInput(int fd, std::string name)
    : fd_(fd),
      name_(std::move(name)),
      terminal_(terminal::isTerminal(fd)),
      wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Result<std::size_t> ConsoleInput::read(char* buffer, std::size_t size) {
  for (;;) {
    // The console was closed because the run is ending: for the input copier
    // that is the end of its input, not a failure worth a warning.
    if (closed_.load(std::memory_order_acquire)) return endOfStream();
    if (terminal_ && terminal::inBackground(fd_)) {
      // A background job that reads its terminal is stopped (SIGTTIN), and
      // with it the output it should go on writing.  The terminal is left
      // alone, not even polled (its input belongs to the foreground job and
      // would wake the poll at once), until the job is brought to the
      // foreground; the wake descriptor still ends the wait.
      struct pollfd wake = {wake_.get(), POLLIN, 0};
      int ready = sys::retryOnInterrupt(
          [&] { return ::poll(&wake, wake_.valid() ? 1 : 0, kForegroundCheckMs); });
      if (ready < 0) return sys::systemError("read", name_, errno);
      continue;
    }
    struct pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    int ready = sys::retryOnInterrupt([&] { return ::poll(fds, wake_.valid() ? 2 : 1, -1); });
    if (ready < 0) return sys::systemError("read", name_, errno);
    if (fds[1].revents != 0 || closed_.load(std::memory_order_acquire)) {
      return endOfStream();
    }
    // Input typed for the foreground job wakes the poll also after this job
    // has been moved to the background: look again before reading.
    if (terminal_ && terminal::inBackground(fd_)) continue;
    ssize_t n = sys::readSome(fd_, buffer, size);
    if (n > 0) return static_cast<std::size_t>(n);
    if (n == 0) return endOfStream();
    // A terminal that hung up reports EIO: that is the end of the input.
    if (errno == EIO) return endOfStream();
    // Inherited in non-blocking mode and switched back meanwhile by someone
    // else: wait again rather than fail.
    if (errno == EAGAIN) continue;
    return sys::systemError("read", name_, errno);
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
    return Error(status.error().wrapped("write " + name_).text(), ErrorKind::console_output);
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
    if (done < 0) return outputError(name_, errno);
    if (done == 0) return outputError(name_, EIO);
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

}  // namespace vornex::console
