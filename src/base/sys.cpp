#include "src/base/sys.hpp"

#include <unistd.h>

#include <cctype>
#include <cstring>

namespace vornex::sys {

std::string reasonText(int errnum) {
  char buffer[256];
  // The GNU strerror_r may return a static string instead of filling buffer.
  const char* text = ::strerror_r(errnum, buffer, sizeof buffer);
  std::string reason(text);
  if (!reason.empty()) {
    reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
  }
  return reason;
}

Error systemError(std::string_view op, std::string_view path, int errnum) {
  std::string text(op);
  text += ' ';
  text += path;
  text += ": ";
  text += reasonText(errnum);
  return Error(std::move(text));
}

Error systemError(std::string_view op, int errnum) {
  std::string text(op);
  text += ": ";
  text += reasonText(errnum);
  return Error(std::move(text));
}

Status writeAll(int fd, std::string_view data, std::size_t* written) {
  std::size_t done = 0;
  int errnum = 0;
  while (done < data.size()) {
    ssize_t n =
        retryOnInterrupt([&] { return ::write(fd, data.data() + done, data.size() - done); });
    if (n <= 0) {
      errnum = n < 0 ? errno : EIO;
      break;
    }
    done += static_cast<std::size_t>(n);
  }
  if (written != nullptr) *written = done;
  if (errnum != 0) return Error(reasonText(errnum));
  return Status::success();
}

ssize_t readSome(int fd, void* buffer, std::size_t size) noexcept {
  return retryOnInterrupt([&] { return ::read(fd, buffer, size); });
}

void exitNow(int status) noexcept {
  ::_exit(status);
}

}  // namespace vornex::sys
