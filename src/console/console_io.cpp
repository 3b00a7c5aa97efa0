/*
 * Gathers queued chunks into writev calls and tracks the position across partial writes, reporting
 * failures as console_output errors.
 */
#include "src/console/console_io.hpp"

#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "src/base/sys.hpp"

namespace vornex::console {

namespace {
Error outputError(const std::string& name, int errnum) {
  return Error(sys::systemError("write", name, errnum).text(), ErrorKind::console_output);
}

}  // namespace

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
    // Steps over finished and empty parts. As written < total, a part with bytes left exists, so
    // the vectors below hold at least one byte.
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
    // Bytes were requested, so zero progress becomes an error instead of an endless loop.
    if (done == 0) return outputError(name_, EIO);
    written += static_cast<std::size_t>(done);
    // With "abc", "" and "de", a write of 4 bytes uses up "abc", passes the empty part and stops
    // at offset 1 of "de".
    for (auto left = static_cast<std::size_t>(done); left > 0;) {
      std::size_t step = std::min(left, parts[first].size() - offset);
      offset += step;
      left -= step;
      // Advancing only while bytes are left keeps first from passing the last part.
      if (offset == parts[first].size() && left > 0) {
        ++first;
        offset = 0;
      }
    }
  }
  return written;
}

}  // namespace vornex::console
