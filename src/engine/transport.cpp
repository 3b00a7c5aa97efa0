#include "src/engine/transport.hpp"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <cstring>

#include "src/base/sys.hpp"
#include "src/engine/request_text.hpp"

namespace vornex::engine {
namespace {

ErrorKind dialErrorKind(int errnum, bool unix_socket) {
  switch (errnum) {
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EAGAIN:
      return ErrorKind::unreachable;
    case ENOENT:
      return unix_socket ? ErrorKind::unreachable : ErrorKind::generic;
    case EACCES:
      return unix_socket ? ErrorKind::permission_denied : ErrorKind::generic;
    default:
      return ErrorKind::generic;
  }
}

std::string timeoutOrReason(int errnum) {
  // A bounded wait ends with EAGAIN, which means the time ran out.
  return errnum == EAGAIN || errnum == EWOULDBLOCK || errnum == ETIMEDOUT ? "i/o timeout"
                                                                          : sys::reasonText(errnum);
}

timeval toTimeval(std::optional<std::chrono::milliseconds> limit) {
  timeval value{};
  if (limit) {
    value.tv_sec = static_cast<time_t>(limit->count() / 1000);
    value.tv_usec = static_cast<suseconds_t>((limit->count() % 1000) * 1000);
  }
  return value;
}

bool setIoTimeouts(int fd, std::optional<std::chrono::milliseconds> limit) {
  timeval value = toTimeval(limit);
  return ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) == 0 &&
         ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &value, sizeof value) == 0;
}

// Connects fd to address within deadline; 0 or an errno (EAGAIN: timed out).
int connectWithin(int fd, const sockaddr* address, socklen_t length, const Deadline& deadline) {
  int flags = ::fcntl(fd, F_GETFL);
  if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0) return errno;
  int errnum = 0;
  if (::connect(fd, address, length) != 0) {
    errnum = errno;
    if (errnum == EINPROGRESS || errnum == EINTR) {
      for (;;) {
        std::optional<std::chrono::milliseconds> left = deadline.remaining();
        if (deadline.expired()) {
          errnum = EAGAIN;
          break;
        }
        pollfd entry{fd, POLLOUT, 0};
        int ready = ::poll(&entry, 1, left ? static_cast<int>(left->count()) : -1);
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) {
          errnum = errno;
          break;
        }
        if (ready == 0) continue;  // the deadline check above ends the wait
        socklen_t size = sizeof errnum;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &errnum, &size) != 0) errnum = errno;
        break;
      }
    }
  }
  if (errnum == 0 && ::fcntl(fd, F_SETFL, flags) < 0) errnum = errno;
  return errnum;
}

}  // namespace

std::optional<std::chrono::milliseconds> Deadline::remaining() const {
  if (!at_) return std::nullopt;
  auto left = std::chrono::ceil<std::chrono::milliseconds>(*at_ - std::chrono::steady_clock::now());
  return std::max(left, std::chrono::milliseconds(1));
}

SocketTransport::SocketTransport(UniqueFd fd, std::string description)
    : fd_(std::move(fd)), description_(std::move(description)) {}

Deadline Deadline::within(std::chrono::milliseconds limit) const {
  Deadline capped = after(limit);
  if (at_ && *at_ < *capped.at_) return *this;
  return capped;
}

Status SocketTransport::applyBound(std::string_view operation) {
  if (!deadline_.limited()) return Status::success();
  if (deadline_.expired()) {
    return Error(std::string(operation) + " " + description_ + ": i/o timeout");
  }
  if (!setIoTimeouts(fd_.get(), deadline_.remaining())) {
    return Error("set timeout " + description_ + ": " + sys::reasonText(errno));
  }
  return Status::success();
}

Result<std::size_t> SocketTransport::readSome(char* buffer, std::size_t size) {
  if (Status bound = applyBound("read"); !bound) return bound.error();
  ssize_t count = sys::retryOnInterrupt([&] { return ::recv(fd_.get(), buffer, size, 0); });
  if (count < 0) return Error("read " + description_ + ": " + timeoutOrReason(errno));
  return static_cast<std::size_t>(count);
}

Status SocketTransport::writeAll(std::string_view bytes) {
  while (!bytes.empty()) {
    if (Status bound = applyBound("write"); !bound) return bound;
    // MSG_NOSIGNAL: a peer that went away is an EPIPE here, not a SIGPIPE.
    ssize_t count = sys::retryOnInterrupt(
        [&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL); });
    if (count < 0) {
      return Error("write " + description_ + ": " + timeoutOrReason(errno));
    }
    bytes.remove_prefix(static_cast<std::size_t>(count));
  }
  return Status::success();
}

Status SocketTransport::shutdownSend() {
  if (::shutdown(fd_.get(), SHUT_WR) != 0) {
    return Error("close write " + description_ + ": " + sys::reasonText(errno));
  }
  return Status::success();
}

void SocketTransport::close() {
  // shutdown rather than close: a reader blocked in recv wakes up, and the
  // descriptor number cannot be reused under it.
  ::shutdown(fd_.get(), SHUT_RDWR);
}

bool SocketTransport::idleAndOpen() {
  return socketQuiet(fd_.get());
}

bool socketQuiet(int fd) {
  pollfd entry{fd, POLLIN, 0};
  int ready = sys::retryOnInterrupt([&] { return ::poll(&entry, 1, 0); });
  return ready == 0;
}

Status SocketTransport::boundWaits(const Deadline& deadline) {
  // The socket's timeouts count per call; each call under a bound sets them
  // to the time left (applyBound), so a peer that trickles bytes cannot
  // stretch the wait.
  deadline_ = deadline;
  if (!setIoTimeouts(fd_.get(), deadline.remaining())) {
    return Error("set timeout " + description_ + ": " + sys::reasonText(errno));
  }
  return Status::success();
}

Status SocketTransport::enterStepMode() {
  int flags = ::fcntl(fd_.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0) {
    return Error("set non-blocking " + description_ + ": " + sys::reasonText(errno));
  }
  return Status::success();
}

Result<IoStep> SocketTransport::tryRead(char* buffer, std::size_t size) {
  if (size == 0) return Error("read " + description_ + ": no room to read into");
  // MSG_DONTWAIT as well: a step must not block even on a socket that was
  // never put into step mode.
  ssize_t count =
      sys::retryOnInterrupt([&] { return ::recv(fd_.get(), buffer, size, MSG_DONTWAIT); });
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, IoWait::readable};
    return Error("read " + description_ + ": " + sys::reasonText(errno));
  }
  return IoStep{static_cast<std::size_t>(count), IoWait::none};
}

Result<IoStep> SocketTransport::tryWrite(std::string_view bytes) {
  if (bytes.empty()) return IoStep{};
  // MSG_NOSIGNAL: a peer that went away is an EPIPE here, not a SIGPIPE.
  ssize_t count = sys::retryOnInterrupt(
      [&] { return ::send(fd_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT); });
  if (count < 0) {
    if (errno == EAGAIN || errno == EWOULDBLOCK) return IoStep{0, IoWait::writable};
    return Error("write " + description_ + ": " + sys::reasonText(errno));
  }
  return IoStep{static_cast<std::size_t>(count), IoWait::none};
}

Result<IoStep> SocketTransport::trySendEnd() {
  if (Status status = shutdownSend(); !status) return status.error();
  return IoStep{};
}

BufferedTransport::BufferedTransport(std::unique_ptr<ByteTransport> inner, std::string leftover)
    : inner_(std::move(inner)), leftover_(std::move(leftover)) {}

std::size_t BufferedTransport::takeLeftover(char* buffer, std::size_t size) {
  std::size_t count = std::min(size, leftover_.size() - read_offset_);
  std::memcpy(buffer, leftover_.data() + read_offset_, count);
  read_offset_ += count;
  if (read_offset_ == leftover_.size()) {
    leftover_.clear();
    read_offset_ = 0;
  }
  return count;
}

Result<std::size_t> BufferedTransport::readSome(char* buffer, std::size_t size) {
  if (read_offset_ < leftover_.size()) return takeLeftover(buffer, size);
  return inner_->readSome(buffer, size);
}

Result<IoStep> BufferedTransport::tryRead(char* buffer, std::size_t size) {
  if (size > 0 && read_offset_ < leftover_.size())
    return IoStep{takeLeftover(buffer, size), IoWait::none};
  return inner_->tryRead(buffer, size);
}

bool BufferedTransport::hasBuffered() const {
  return read_offset_ < leftover_.size() || inner_->hasBuffered();
}

UpgradedConnection::UpgradedConnection(std::unique_ptr<ByteTransport> transport)
    : transport_(std::move(transport)) {}

Result<std::size_t> UpgradedConnection::read(char* buffer, std::size_t size) {
  if (size == 0) return std::size_t{0};
  Result<std::size_t> got = transport_->readSome(buffer, size);
  if (got && got.value() == 0) return endOfStream();
  return got;
}

Result<std::size_t> UpgradedConnection::write(std::string_view data) {
  if (Status status = transport_->writeAll(data); !status) return status.error();
  return data.size();
}

Status UpgradedConnection::closeWrite() {
  // The run may be over and the connection closed by the time the input ends
  // (the output ended first); ending the sending side of a connection that is
  // already closed is nothing to report.
  if (closed_.load(std::memory_order_acquire)) return Status::success();
  if (Status status = transport_->shutdownSend(); !status) {
    if (closed_.load(std::memory_order_acquire)) return Status::success();
    return status.error();
  }
  return Status::success();
}

Status UpgradedConnection::close() {
  closed_.store(true, std::memory_order_release);
  transport_->close();
  return Status::success();
}

Result<UniqueFd> dialUnix(const std::string& path, const Deadline& deadline) {
  std::string prefix = "dial unix " + path + ": ";
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  if (path.size() > sizeof address.sun_path) {
    return Error(prefix + "the path is too long");
  }
  std::memcpy(address.sun_path, path.data(), path.size());
  auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + path.size());

  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!fd.valid()) return Error(prefix + "socket: " + sys::reasonText(errno));
  // A Unix socket connect waits only when the listener's backlog is full; the
  // send timeout bounds that wait (EAGAIN when it runs out).
  if (!setIoTimeouts(fd.get(), deadline.remaining())) {
    return Error(prefix + "setsockopt: " + sys::reasonText(errno));
  }
  int result = sys::retryOnInterrupt(
      [&] { return ::connect(fd.get(), reinterpret_cast<sockaddr*>(&address), length); });
  if (result != 0) {
    int errnum = errno;
    return Error(prefix + "connect: " + timeoutOrReason(errnum), dialErrorKind(errnum, true));
  }
  if (!setIoTimeouts(fd.get(), std::nullopt)) {
    return Error(prefix + "setsockopt: " + sys::reasonText(errno));
  }
  return fd;
}

Result<UniqueFd> dialTcp(const std::string& host, std::uint16_t port, const Deadline& deadline,
                         std::chrono::seconds keep_alive_period) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_ADDRCONFIG;
  addrinfo* found = nullptr;
  std::string service = std::to_string(port);
  int status = ::getaddrinfo(host.c_str(), service.c_str(), &hints, &found);
  if (status != 0) {
    std::string reason = status == EAI_SYSTEM ? sys::reasonText(errno) : ::gai_strerror(status);
    return Error("dial tcp: lookup " + host + ": " + reason);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> addresses(found, &::freeaddrinfo);

  Error last("dial tcp " + hostPort(host, port) + ": no address");
  for (addrinfo* entry = found; entry != nullptr; entry = entry->ai_next) {
    char numeric[NI_MAXHOST] = "";
    ::getnameinfo(entry->ai_addr, entry->ai_addrlen, numeric, sizeof numeric, nullptr, 0,
                  NI_NUMERICHOST);
    std::string prefix = "dial tcp " + hostPort(numeric, port) + ": ";
    UniqueFd fd(::socket(entry->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) {
      last = Error(prefix + "socket: " + sys::reasonText(errno));
      continue;
    }
    int errnum = connectWithin(fd.get(), entry->ai_addr, entry->ai_addrlen, deadline);
    if (errnum != 0) {
      last = Error(prefix + "connect: " + timeoutOrReason(errnum), dialErrorKind(errnum, false));
      if (deadline.expired()) break;
      continue;
    }
    int on = 1;
    int period = static_cast<int>(keep_alive_period.count());
    // Keep-alive probes find a dead engine host on a long quiet connection.
    if (::setsockopt(fd.get(), SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPIDLE, &period, sizeof period) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_KEEPINTVL, &period, sizeof period) != 0 ||
        ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) {
      return Error(prefix + "setsockopt: " + sys::reasonText(errno));
    }
    return fd;
  }
  return last;
}

}  // namespace vornex::engine
