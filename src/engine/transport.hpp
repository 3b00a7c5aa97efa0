#pragma once
// Byte transports to the engine: the abstract one every request and the
// attached connection use, the plain socket (Unix or TCP), a wrapper that
// returns bytes buffered earlier first, the connection an attach leaves
// behind, and the dialing that produces the socket.  TLS lives in tls.hpp,
// the proxy tunnels in proxy.hpp.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"
#include "src/engine/attached_connection.hpp"

namespace vornex::engine {

// When an attempt must be given up; none() never.
class Deadline {
 public:
  static Deadline none() { return Deadline(std::nullopt); }
  static Deadline after(std::chrono::milliseconds limit) {
    return Deadline(std::chrono::steady_clock::now() + limit);
  }
  bool limited() const { return at_.has_value(); }
  bool expired() const { return at_ && std::chrono::steady_clock::now() >= *at_; }
  // Time left, at least 1 ms while not expired; nullopt without a deadline.
  std::optional<std::chrono::milliseconds> remaining() const;
  // The earlier of this one and limit from now.
  Deadline within(std::chrono::milliseconds limit) const;

 private:
  explicit Deadline(std::optional<std::chrono::steady_clock::time_point> at) : at_(at) {}
  std::optional<std::chrono::steady_clock::time_point> at_;
};

// Which way a step waits for the socket before it is tried again.
enum class IoWait { none, readable, writable };
struct IoStep {
  std::size_t bytes = 0;       // bytes read or taken
  IoWait wait = IoWait::none;  // with bytes == 0: wait that way, then call again
};

// A connection's two byte streams.  The blocking calls serve a request and
// its answer, one thread at a time; a reader in readSome and a writer in
// writeAll may still run at once on two threads.  The attached stream is
// driven after enterStepMode by the steps alone, from the run's one loop
// thread, which polls pollFd().
class ByteTransport {
 public:
  virtual ~ByteTransport() = default;
  // Reads at least one byte, blocking until there is one; 0 at end of stream.
  virtual Result<std::size_t> readSome(char* buffer, std::size_t size) = 0;
  virtual Status writeAll(std::string_view bytes) = 0;
  // Ends the sending direction only: the peer sees the end of our input and
  // can still send.
  virtual Status shutdownSend() = 0;
  // Ends the connection both ways and wakes a reader blocked in readSome; the
  // descriptor itself is released with the object.
  virtual void close() = 0;
  // Every later wait of readSome and writeAll for the peer ends at deadline
  // (an error, "i/o timeout"); Deadline::none() lifts the bound.  Set while
  // one thread uses the connection, e.g. around a request and its answer.
  virtual Status boundWaits(const Deadline& deadline) = 0;
  // For a connection kept between requests, checked before the next one is
  // written: true while nothing has arrived on it and the peer has not closed
  // or reset it.  Never blocks; false where that cannot be told.
  virtual bool idleAndOpen() { return false; }

  // The step API, for a loop that drives the connection alone, from one
  // thread: no step ever blocks.  From enterStepMode() on (it sets the
  // socket non-blocking), the connection is driven by steps alone.
  virtual Status enterStepMode() { return Error("stepping not supported"); }
  // The descriptor to poll, before each wait, for what the steps said (TLS:
  // while records wait to be sent, one that is also readable when the socket
  // has room).
  virtual int pollFd() const { return -1; }
  // Into size > 0 bytes: {n>0}: n bytes read.  {0, none}: the stream ended
  // cleanly (for TLS: the peer's close_notify).  {0, wait}: wait that way,
  // then call again.  An error ends the stream (TLS: "read: unexpected EOF"
  // for an end without close_notify).
  virtual Result<IoStep> tryRead(char*, std::size_t) { return Error("stepping not supported"); }
  // {n>0}: the first n bytes were taken (may be fewer than given).  {0,
  // wait}: wait, then call again with the same bytes (TLS: also while too
  // much waits to be sent; reads go on meanwhile).  No bytes: {0, none}.
  virtual Result<IoStep> tryWrite(std::string_view) { return Error("stepping not supported"); }
  // Ends the sending side: TLS sends its close_notify first, then, once
  // every record is out, shutdown(SHUT_WR).  {0, none}: done.  {0, wait}:
  // call again later.
  // Reading goes on to the peer's end.
  virtual Result<IoStep> trySendEnd() { return Error("stepping not supported"); }
  // Bytes are held inside (leftover, decrypted-but-unread TLS data, an end
  // not handed out yet): read again without waiting for poll.
  virtual bool hasBuffered() const { return false; }
};

// A connected stream socket.  description names it in causes, e.g.
// "unix /var/run/docker.sock" or "tcp 127.0.0.1:2375".
class SocketTransport final : public ByteTransport {
 public:
  SocketTransport(UniqueFd fd, std::string description);

  Result<std::size_t> readSome(char* buffer, std::size_t size) override;
  Status writeAll(std::string_view bytes) override;
  Status shutdownSend() override;
  void close() override;
  bool idleAndOpen() override;
  // Also used while a proxy handshake runs under the connection attempt's
  // deadline.
  Status boundWaits(const Deadline& deadline) override;
  Status enterStepMode() override;
  int pollFd() const override { return fd_.get(); }
  Result<IoStep> tryRead(char* buffer, std::size_t size) override;
  Result<IoStep> tryWrite(std::string_view bytes) override;
  Result<IoStep> trySendEnd() override;
  // Hands the socket on, e.g. to the TLS layer.
  UniqueFd releaseFd() { return std::move(fd_); }
  int fd() const { return fd_.get(); }

 private:
  // Before a read or write under a bound: the socket's own timeouts set to
  // the time left, or the timeout error once there is none.
  Status applyBound(std::string_view operation);

  UniqueFd fd_;
  std::string description_;
  Deadline deadline_ = Deadline::none();
};

// Returns the bytes of leftover before those of the inner transport: what
// arrived behind an answer's head belongs to the stream that follows it.
class BufferedTransport final : public ByteTransport {
 public:
  BufferedTransport(std::unique_ptr<ByteTransport> inner, std::string leftover);

  Result<std::size_t> readSome(char* buffer, std::size_t size) override;
  Status writeAll(std::string_view bytes) override { return inner_->writeAll(bytes); }
  Status shutdownSend() override { return inner_->shutdownSend(); }
  void close() override { inner_->close(); }
  Status boundWaits(const Deadline& deadline) override { return inner_->boundWaits(deadline); }
  Status enterStepMode() override { return inner_->enterStepMode(); }
  int pollFd() const override { return inner_->pollFd(); }
  // The leftover first, without a call to the inner transport.
  Result<IoStep> tryRead(char* buffer, std::size_t size) override;
  Result<IoStep> tryWrite(std::string_view bytes) override { return inner_->tryWrite(bytes); }
  Result<IoStep> trySendEnd() override { return inner_->trySendEnd(); }
  // True while leftover remains, then whatever the inner transport holds.
  bool hasBuffered() const override;

 private:
  // Hands out up to size bytes of the leftover; 0 once all of it is out.
  std::size_t takeLeftover(char* buffer, std::size_t size);

  std::unique_ptr<ByteTransport> inner_;
  std::string leftover_;
  std::size_t read_offset_ = 0;
};

// The connection an attach request leaves behind: after the engine switches
// protocols, the same connection carries the exec's raw streams.  Reads go
// straight to the transport, into the run's read buffer; the run's loop
// drives it by steps (steps()).
class UpgradedConnection final : public AttachedConnection {
 public:
  explicit UpgradedConnection(std::unique_ptr<ByteTransport> transport);

  Result<std::size_t> read(char* buffer, std::size_t size) override;
  Result<std::size_t> write(std::string_view data) override;
  Status closeWrite() override;
  Status close() override;
  ByteTransport* steps() override { return transport_.get(); }

 private:
  std::unique_ptr<ByteTransport> transport_;
  std::atomic<bool> closed_{false};
};

// True when nothing is readable on fd and it has no error or hang-up: an idle
// connection that the peer has neither closed nor written to.
bool socketQuiet(int fd);

// Connects to a Unix socket.  ENOENT, ECONNREFUSED and a timeout are
// unreachable errors, EACCES permission_denied.
Result<UniqueFd> dialUnix(const std::string& path, const Deadline& deadline);

// Resolves host and connects to the first address that answers, with TCP
// keep-alive probes every keep_alive_period.  Refused and timed out are
// unreachable errors.
Result<UniqueFd> dialTcp(const std::string& host, std::uint16_t port, const Deadline& deadline,
                         std::chrono::seconds keep_alive_period);

}  // namespace vornex::engine
