#include "src/engine/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cstring>
#include <mutex>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include "src/base/sys.hpp"
#include "src/engine/tls_names.hpp"

namespace vornex::engine {

namespace asio = boost::asio;

struct TlsClientConfig::Impl {
  ~Impl() {
    if (latest_session != nullptr) SSL_SESSION_free(latest_session);
  }
  // Only SSL_new reads it after loading; asio wants it non-const for that.
  mutable asio::ssl::context context{asio::ssl::context::tls_client};
  // The newest session the engine gave us (a TLS 1.3 ticket, or a TLS 1.2
  // session), offered by the next connection so that it resumes instead of
  // running the whole handshake again: one round trip less on TLS 1.2 and no
  // certificate exchange or signature on either.  Every connection of one
  // configuration goes to the same engine, so a session is never offered to
  // another host.
  mutable std::mutex session_mutex;
  mutable SSL_SESSION* latest_session = nullptr;
  // How long a handshake that offers a session waits for each answer.
  std::chrono::milliseconds resumed_step{2000};

  void keep(SSL_SESSION* session) const {
    std::lock_guard lock(session_mutex);
    if (latest_session != nullptr) SSL_SESSION_free(latest_session);
    latest_session = session;
  }
  // Offers the newest session on ssl, when there is one that may resume, and
  // says whether it did.  An engine that does not know the session goes on
  // with a full handshake.
  bool offer(SSL* ssl) const {
    std::lock_guard lock(session_mutex);
    if (latest_session == nullptr || SSL_SESSION_is_resumable(latest_session) != 1) return false;
    if (SSL_set_session(ssl, latest_session) == 1) return true;
    ERR_clear_error();
    return false;
  }
  // Forgets the session offered by a handshake that failed: some servers end
  // the handshake instead of ignoring a session they cannot take (OpenSSL's,
  // when it asks for client certificates without a session ID context, with
  // an alert; others drop the connection or stall).
  void forget(const SSL_SESSION* offered) const {
    std::lock_guard lock(session_mutex);
    if (latest_session != nullptr && latest_session == offered) {
      SSL_SESSION_free(latest_session);
      latest_session = nullptr;
    }
  }
};

namespace {

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

constexpr off_t kMaxPemFileBytes = 1 << 20;

// The whole of a PEM file.  Errors name the file and the cause, as the
// system says it ("is a directory", "permission denied").
Result<std::string> readPemFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the launcher.
  UniqueFd fd(sys::retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd.valid()) return sys::systemError("open", path, errno);
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return sys::systemError("stat", path, errno);
  if (S_ISDIR(status.st_mode)) return sys::systemError("read", path, EISDIR);
  if (!S_ISREG(status.st_mode)) return Error("read " + path + ": not a regular file");
  if (status.st_size > kMaxPemFileBytes) {
    return Error("read " + path + ": larger than " + std::to_string(kMaxPemFileBytes) + " bytes");
  }
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = sys::readSome(fd.get(), text.data() + done, text.size() - done);
    if (count < 0) return sys::systemError("read", path, errno);
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  text.resize(done);
  return text;
}

struct X509Free {
  void operator()(X509* certificate) const { X509_free(certificate); }
};
struct KeyFree {
  void operator()(EVP_PKEY* key) const { EVP_PKEY_free(key); }
};
struct BioFree {
  void operator()(BIO* bio) const { BIO_free(bio); }
};
using X509Pointer = std::unique_ptr<X509, X509Free>;
using KeyPointer = std::unique_ptr<EVP_PKEY, KeyFree>;
using BioPointer = std::unique_ptr<BIO, BioFree>;

// Refuses every passphrase request: without it OpenSSL would prompt on the
// terminal for an encrypted key, in the middle of the user's console.
int refusePassphrase(char*, int, int, void*) {
  return -1;
}

BioPointer memoryBio(const std::string& text) {
  return BioPointer(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order.
std::vector<X509Pointer> readCertificates(const std::string& text) {
  std::vector<X509Pointer> certificates;
  BioPointer bio = memoryBio(text);
  if (!bio) return certificates;
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr)) {
    certificates.emplace_back(certificate);
  }
  return certificates;
}

KeyPointer readPrivateKey(const std::string& text) {
  BioPointer bio = memoryBio(text);
  if (!bio) return nullptr;
  return KeyPointer(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
}

std::string lastErrorText() {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : "unknown error";
}

// OpenSSL hands every new session to this callback, the ones of TLS 1.3 when
// their ticket arrives after the handshake; returning 1 keeps the reference.
// The slot of an SSL_CTX that points back to its configuration (the app data
// slot belongs to asio, which deletes what it finds there).
int configSlot() {
  static const int slot = SSL_CTX_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

int keepNewSession(SSL* ssl, SSL_SESSION* session) {
  auto* impl = static_cast<const TlsClientConfig::Impl*>(
      SSL_CTX_get_ex_data(SSL_get_SSL_CTX(ssl), configSlot()));
  if (impl == nullptr) return 0;
  impl->keep(session);
  return 1;
}

bool isIpAddress(const std::string& text) {
  unsigned char bytes[16];
  return ::inet_pton(AF_INET, text.c_str(), bytes) == 1 ||
         ::inet_pton(AF_INET6, text.c_str(), bytes) == 1;
}

// Alerts with which a peer turns our certificate down.
bool isCertificateRefusal(int reason) {
  switch (reason) {
    case SSL_R_SSLV3_ALERT_BAD_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_UNSUPPORTED_CERTIFICATE:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_REVOKED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_EXPIRED:
    case SSL_R_SSLV3_ALERT_CERTIFICATE_UNKNOWN:
    case SSL_R_TLSV1_ALERT_UNKNOWN_CA:
    case SSL_R_TLSV1_ALERT_ACCESS_DENIED:
    case SSL_R_TLSV13_ALERT_CERTIFICATE_REQUIRED:
      return true;
    default:
      return false;
  }
}

constexpr std::size_t kReadAheadBytes = 64 * 1024;
// The most of the caller's bytes one SSL_write encrypts, and the queue above
// which a write step waits for the socket instead.
constexpr std::size_t kWritePieceBytes = 64 * 1024;
constexpr std::size_t kQueueCapBytes = 256 * 1024;

// Which way a TLS call waits for the socket.
enum class Wait { none, readable, writable, failed };

IoWait stepWait(Wait wait) {
  return wait == Wait::readable ? IoWait::readable : IoWait::writable;
}

// The slot of an SSL session that points to its transport's flag for a
// refused renegotiation.
int refusalSlot() {
  static const int slot = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr);
  return slot;
}

// The session refuses renegotiation (SSL_OP_NO_RENEGOTIATION): a TLS 1.2
// engine's HelloRequest is answered with a no_renegotiation warning, and an
// OpenSSL server then ends the connection with a handshake_failure alert, a
// reset or a bare end, any of which on its own would read as some other
// failure.  The request is noted as it arrives, not when our warning goes
// out: the engine may have closed the socket by then, and the warning never
// leaves.  After our close_notify OpenSSL drops a handshake record unread,
// so there only its header tells; past the handshake a TLS 1.2 engine sends
// a handshake record for nothing but a renegotiation.
void noteRenegotiationRequest(int write_p, int, int content_type, const void* buffer,
                              std::size_t length, SSL* ssl, void*) {
  if (write_p != 0 || length == 0 || SSL_version(ssl) == TLS1_3_VERSION) return;
  const unsigned char first = static_cast<const unsigned char*>(buffer)[0];
  bool request = content_type == SSL3_RT_HANDSHAKE && first == SSL3_MT_HELLO_REQUEST;
  bool dropped_request = content_type == SSL3_RT_HEADER && first == SSL3_RT_HANDSHAKE &&
                         SSL_is_init_finished(ssl) == 1 &&
                         (SSL_get_shutdown(ssl) & SSL_SENT_SHUTDOWN) != 0;
  if (!request && !dropped_request) return;
  if (auto* refused = static_cast<bool*>(SSL_get_ex_data(ssl, refusalSlot()))) *refused = true;
}

// The ciphertext OpenSSL has handed the socket that the socket has not taken
// yet.  OpenSSL allows no other call on a session while a write that
// returned SSL_ERROR_WANT_WRITE waits to be retried with the same bytes
// (SSL_write(3)), yet the session must be read meanwhile, and a read may
// itself write (the answer to a TLS 1.3 KeyUpdate, an alert).  So the BIO
// never asks for a retry: what the socket does not take waits here, every
// SSL call completes as far as OpenSSL can tell, and the transport sends the
// queue when the socket has room.
class SendQueue {
 public:
  explicit SendQueue(int fd) : fd_(fd) {}
  std::size_t size() const { return bytes_.size() - sent_; }
  bool empty() const { return size() == 0; }
  int fd() const { return fd_; }
  // The errno of a send that failed for good; 0 while none has.
  int failure() const { return failed_errno_; }

  // Takes size bytes: sends what the socket takes at once when nothing is
  // queued before them and queues the rest.  -1 (errno set) once a send has
  // failed for good.
  int take(const char* data, int size) {
    if (failed_errno_ != 0) {
      errno = failed_errno_;
      return -1;
    }
    std::string_view bytes(data, static_cast<std::size_t>(size));
    if (empty()) bytes.remove_prefix(sendSome(bytes));
    if (failed_errno_ != 0) {
      errno = failed_errno_;
      return -1;
    }
    if (!bytes.empty()) {
      // What went out is dropped before the queue grows again.
      if (sent_ > 0) {
        bytes_.erase(0, sent_);
        sent_ = 0;
      }
      bytes_.append(bytes);
    }
    return size;
  }

  // Sends what the socket takes now; false once a send failed for good
  // (failure() says why; the queue is dropped: nothing can follow).
  bool flush() {
    if (failed_errno_ != 0) return false;
    if (empty()) return true;
    sent_ += sendSome(std::string_view(bytes_).substr(sent_));
    if (failed_errno_ != 0) {
      bytes_.clear();
      sent_ = 0;
      return false;
    }
    if (empty()) {
      bytes_.clear();
      sent_ = 0;
    }
    return true;
  }

 private:
  // Sends until the socket is full; records a lasting failure.  MSG_NOSIGNAL:
  // OpenSSL's own socket BIO writes with write(), so an engine that has gone
  // away would raise SIGPIPE, whose default action ends the launcher on the
  // spot, with the console still raw; here the send fails with EPIPE.
  std::size_t sendSome(std::string_view bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      ssize_t count = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
      if (count >= 0) {
        done += static_cast<std::size_t>(count);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) failed_errno_ = errno;
      break;
    }
    return done;
  }

  int fd_;
  std::string bytes_;
  std::size_t sent_ = 0;  // bytes_ before this offset are out
  int failed_errno_ = 0;
};

// The BIO under every session: reads come straight from the socket (it
// borrows the descriptor; the transport owns it), writes go to the
// transport's SendQueue, its data.
int socketBioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  return static_cast<SendQueue*>(BIO_get_data(bio))->take(data, size);
}

int socketBioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  int fd = static_cast<SendQueue*>(BIO_get_data(bio))->fd();
  ssize_t got = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(got);
}

int socketBioPuts(BIO* bio, const char* text) {
  return socketBioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

long socketBioControl(BIO* bio, int command, long, void* argument) {
  auto* queue = static_cast<SendQueue*>(BIO_get_data(bio));
  switch (command) {
    case BIO_C_GET_FD:
      if (argument != nullptr) *static_cast<int*>(argument) = queue->fd();
      return queue->fd();
    case BIO_CTRL_FLUSH:
      // The queue is the transport's to send; OpenSSL's flush after a
      // handshake flight must not fail for it.
      return 1;
    case BIO_CTRL_WPENDING:
      return static_cast<long>(queue->size());
    default:
      return 0;
  }
}

int socketBioCreate(BIO*) {
  return 1;
}

BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* const method = [] {
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vornex socket");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, socketBioWrite);
    BIO_meth_set_read(made, socketBioRead);
    BIO_meth_set_puts(made, socketBioPuts);
    BIO_meth_set_ctrl(made, socketBioControl);
    BIO_meth_set_create(made, socketBioCreate);
    return made;
  }();
  return method;
}

// The encrypted connection, driven by OpenSSL directly on a non-blocking
// socket, whose writes go through a SendQueue.  A read hands out every
// decrypted byte already at hand, up to the caller's size, so a stream of
// 16 KiB records costs one wake-up per arrival, not one per record; it never
// waits for more than the first byte.
// The launcher's attached stream is driven in step mode, by one loop on one
// thread, one or a few SSL calls a step, without the lock.  Reading goes on
// whatever waits to be sent: the engine may stop reading until we read, and
// what a read writes (the answer to the engine's KeyUpdate, which OpenSSL
// sends from within SSL_read) joins the queue.
// The blocking calls (a request and its answer, before any upgrade) are made
// by one thread at a time in the launcher; the lock, never held while
// waiting, still lets a reader blocked in readSome leave the session free for
// a writer on another thread, as a test's pump does.
class TlsTransport final : public ByteTransport {
 public:
  TlsTransport(const TlsClientConfig& config, UniqueFd fd)
      : fd_(std::move(fd)),
        send_queue_(fd_.get()),
        session_(SSL_new(config.impl().context.native_handle())) {
    if (session_ != nullptr) {
      SSL_set_ex_data(session_, refusalSlot(), &renegotiation_refused_);
      SSL_set_msg_callback(session_, noteRenegotiationRequest);
    }
  }

  ~TlsTransport() override {
    if (session_ != nullptr) SSL_free(session_);
  }

  Status handshake(const TlsClientConfig& config, const std::string& server_name,
                   const Deadline& deadline) {
    if (session_ == nullptr) return Error("tls handshake: " + queuedText());
    server_name_ = server_name;
    offered_ = config.impl().offer(session_) ? SSL_get0_session(session_) : nullptr;
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0 || !attachSocket()) {
      return Error("tls handshake: " + sys::reasonText(errno));
    }
    // A write turns every record of the caller's bytes into ciphertext for
    // the queue at once: one call, and one turn of the lock, for a whole
    // chunk of input rather than one per 16 KiB record.
    // Records are taken from the socket in large reads rather than a header
    // and a body at a time: fewer system calls per record.
    SSL_set_read_ahead(session_, 1);
    SSL_set_default_read_buffer_len(session_, kReadAheadBytes);
    if (!server_name.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(session_);
      // The name must be one of the certificate's subject alternative names:
      // a Common Name is no promise about the host, and the ecosystem's
      // clients have stopped reading it.
      X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NEVER_CHECK_SUBJECT);
      if (isIpAddress(server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
        SSL_set_tlsext_host_name(session_, server_name.c_str());
      }
    }
    for (;;) {
      Wait wait = call([&] { return SSL_connect(session_); });
      // Our flight goes out before its answer is waited for.
      if (wait != Wait::failed && !send_queue_.flush()) wait = noteSendFailure();
      if (wait != Wait::failed && !send_queue_.empty()) wait = Wait::writable;
      if (wait == Wait::none) return Status::success();
      if (wait == Wait::failed) {
        // With a session offered, any failure may be the engine's way of
        // not taking it (an alert, a reset, a bare end), which a full
        // handshake on a new connection gets past; without one, it would
        // only be repeated.
        if (offered_ != nullptr && !deadline.expired()) dropOffered(config);
        return errorFrom("tls handshake");
      }
      // An engine that stalls on a session it cannot take is given up on
      // after a short wait for its answer, not the whole attempt's.
      Deadline step = offered_ != nullptr ? deadline.within(config.impl().resumed_step) : deadline;
      if (!awaitSocket(pollEventsFor(wait), step)) {
        if (errno == EAGAIN && offered_ != nullptr && !deadline.expired()) {
          dropOffered(config);
          return Error("tls handshake: no answer to a resumed handshake within " +
                       std::to_string(config.impl().resumed_step.count()) + " ms");
        }
        // The engine took the connection and then said nothing: not an
        // engine that is not there, and not to be reported as one.
        return Error("tls handshake: " + timeoutOrReason(errno),
                     errno == EAGAIN ? ErrorKind::tls_stalled : ErrorKind::generic);
      }
    }
  }

  Result<std::size_t> readSome(char* buffer, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (read_end_) return takeReadEnd();
    }
    std::size_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Everything at hand, without waiting once a byte is there.
      Wait wait = readAtHand(buffer, size, done);
      if (refusalCannotLeave()) wait = Wait::failed;
      if (done > 0) {
        if (wait == Wait::failed) read_end_ = readEnd();
        return done;
      }
      if (wait == Wait::failed) {
        read_end_ = readEnd();
        return takeReadEnd();
      }
      // What the read wrote (an answer to a KeyUpdate) goes out while we
      // wait to read, never before: the engine may wait for us to read.  A
      // failed send is the writes' to report; reading goes on to what the
      // engine sent before the connection broke.
      (void)send_queue_.flush();
      short events = static_cast<short>(POLLIN | (send_queue_.empty() ? 0 : POLLOUT));
      Deadline until = deadline_;
      lock.unlock();
      bool ready = awaitSocket(events, until);
      lock.lock();
      if (!ready) return Error("read: " + timeoutOrReason(errno));
    }
  }

  Status writeAll(std::string_view bytes) override {
    // A piece at a time, each sent before the next is encrypted: the queue
    // holds at most one piece's records.
    while (!bytes.empty()) {
      std::string_view piece = bytes.substr(0, kWritePieceBytes);
      Wait wait = Wait::none;
      Deadline until = Deadline::none();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t written = 0;
        wait = call([&] { return SSL_write_ex(session_, piece.data(), piece.size(), &written); });
        if (wait == Wait::failed) return errorFrom("write");
        bytes.remove_prefix(written);
        until = deadline_;
      }
      if (Status sent = sendQueued("write"); !sent) return sent;
      // The queue takes every record: a write waits only to read first.
      if (wait != Wait::none && !awaitSocket(pollEventsFor(wait), until)) {
        return Error("write: " + timeoutOrReason(errno));
      }
    }
    return Status::success();
  }

  Status boundWaits(const Deadline& deadline) override {
    std::lock_guard<std::mutex> lock(mutex_);
    deadline_ = deadline;
    return Status::success();
  }

  Status shutdownSend() override {
    // A TLS peer that meets the socket's end without a close_notify must take
    // it for a truncation and may drop the connection, output and all (a
    // TLS-terminating proxy in front of the engine does).  So the session
    // says the input ended first, once; the peer's close_notify is not waited
    // for: its answer still flows back through the session after ours.
    for (;;) {
      Wait wait = Wait::none;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        if (close_notify_sent_) break;
        wait = sendCloseNotify();
        if (wait == Wait::failed) return errorFrom("close write");
        if (wait == Wait::none) sinkLaterWrites();
      }
      if (wait != Wait::none && !awaitSocket(pollEventsFor(wait), Deadline::none())) {
        return Error("close write: " + sys::reasonText(errno));
      }
    }
    // The socket's end comes after every record queued before it.
    if (Status sent = sendQueued("close write"); !sent) return sent;
    std::lock_guard<std::mutex> lock(mutex_);
    if (socket_send_ended_) return Status::success();
    return endSocketSending();
  }

  Status enterStepMode() override {
    // The socket is non-blocking since the handshake.  The other descriptor
    // is for pollFd: it reports the socket readable or writable at once.
    step_poll_ = UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
    epoll_event both{};
    both.events = EPOLLIN | EPOLLOUT;
    both.data.fd = fd_.get();
    if (!step_poll_.valid() ||
        ::epoll_ctl(step_poll_.get(), EPOLL_CTL_ADD, fd_.get(), &both) != 0) {
      return Error("step mode: " + sys::reasonText(errno));
    }
    return Status::success();
  }

  // The loop polls this descriptor for what the last step said, and only for
  // that: readable for a read, writable for a write that waits.  While
  // records wait in the queue and no write step waits for room (the loop
  // then polls the socket for POLLOUT itself), it is the descriptor that is
  // readable when the socket is readable or writable, so that the loop's
  // wait for a read also wakes for the queue, and tryRead sends it.
  int pollFd() const override {
    return send_queue_.empty() || write_waits_ ? fd_.get() : step_poll_.get();
  }

  Result<IoStep> tryRead(char* buffer, std::size_t size) override {
    if (size == 0) return Error("read: no room to read into");
    if (read_end_) return takeEndStep();
    // A failed send ends the writes (their step reports it); reading goes on
    // to what the engine sent before the connection broke.
    (void)send_queue_.flush();
    std::size_t done = 0;
    // Everything at hand, as readSome does.
    Wait wait = readAtHand(buffer, size, done);
    if (refusalCannotLeave()) wait = Wait::failed;
    // What is held after a wait is an incomplete record: only the socket can
    // complete it, so hasBuffered says no until the next read.
    read_waits_ = wait == Wait::readable || wait == Wait::writable;
    if (wait == Wait::failed) read_end_ = readEnd();
    // What the read wrote (a KeyUpdate's answer) starts on its way.
    (void)send_queue_.flush();
    if (done > 0) return IoStep{done, IoWait::none};
    if (read_end_) return takeEndStep();
    return IoStep{0, stepWait(wait)};
  }

  // The caller's bytes are encrypted only while the queue is below
  // kQueueCapBytes: above it, the step waits for the socket's room.
  Result<IoStep> tryWrite(std::string_view bytes) override {
    write_waits_ = false;
    if (bytes.empty()) return IoStep{};
    if (!send_queue_.flush()) {
      noteSendFailure();
      return errorFrom("write");
    }
    if (send_queue_.size() >= kQueueCapBytes) {
      write_waits_ = true;
      return IoStep{0, IoWait::writable};
    }
    std::string_view piece = bytes.substr(0, kWritePieceBytes);
    std::size_t written = 0;
    Wait wait = call([&] { return SSL_write_ex(session_, piece.data(), piece.size(), &written); });
    if (wait == Wait::failed) return errorFrom("write");
    // The queue takes every record, so OpenSSL asks for no retry but to read
    // first; the same bytes come again after that wait.
    if (wait != Wait::none) return IoStep{0, stepWait(wait)};
    (void)send_queue_.flush();
    return IoStep{written, IoWait::none};
  }

  Result<IoStep> trySendEnd() override {
    write_waits_ = false;
    if (!close_notify_sent_) {
      Wait wait = sendCloseNotify();
      if (wait == Wait::failed) return errorFrom("close write");
      if (wait != Wait::none) return IoStep{0, stepWait(wait)};
      sinkLaterWrites();
    }
    // The socket's end waits for every record before it, our close_notify
    // last.
    if (!send_queue_.flush()) {
      noteSendFailure();
      return errorFrom("close write");
    }
    if (!send_queue_.empty()) {
      write_waits_ = true;
      return IoStep{0, IoWait::writable};
    }
    if (!socket_send_ended_) {
      if (Status status = endSocketSending(); !status) return status.error();
    }
    return IoStep{};
  }

  bool hasBuffered() const override {
    if (read_end_) return !read_end_taken_;
    return SSL_pending(session_) > 0 || (!read_waits_ && SSL_has_pending(session_) != 0);
  }

  void close() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  // The handshake failed with a session offered, which is then forgotten.
  bool resumptionRefused() const { return resumption_refused_; }

  bool idleAndOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    if (read_end_) return false;
    // A TLS 1.3 engine sends its session tickets after the handshake, so a
    // connection that no request has used yet has bytes waiting that are no
    // answer.  A peek takes such handshake records in and stops at the first
    // byte of data, an end or a failure, each of which makes the connection
    // unfit for a new request.
    // (The read-ahead may have taken them in with the handshake's last
    // records already.)
    if (SSL_has_pending(session_) != 0 || !socketQuiet(fd_.get())) {
      char byte = 0;
      std::size_t got = 0;
      Wait wait = call([&] { return SSL_peek_ex(session_, &byte, 1, &got); });
      // Anything the peek wrote must be out before a request follows it.
      if (wait != Wait::readable || !send_queue_.flush() || !send_queue_.empty()) return false;
    }
    return SSL_has_pending(session_) == 0 && socketQuiet(fd_.get());
  }

 private:
  void dropOffered(const TlsClientConfig& config) {
    config.impl().forget(offered_);
    resumption_refused_ = true;
  }

  static std::string timeoutOrReason(int errnum) {
    return errnum == EAGAIN ? "i/o timeout" : sys::reasonText(errnum);
  }

  // Once our close_notify is in the queue, the session writes into a sink.
  // OpenSSL goes on reading after it, and answers a KeyUpdate the engine
  // asks to be answered (update_requested) from within SSL_read; nothing
  // may follow our close_notify, and an engine that stops reading at it
  // (an OpenSSL one does) closes its socket with that answer unread, which
  // resets the connection and drops the rest of its output on the way.
  // Under the lock in the blocking mode.
  void sinkLaterWrites() {
    close_notify_sent_ = true;
    if (BIO* sink = BIO_new(BIO_s_null())) SSL_set0_wbio(session_, sink);
  }

  // After our close_notify has left, the socket's sending side ends too, for
  // a peer that reads the TCP stream itself.  (Keeping the socket open until
  // the engine ends instead would leave a peer that waits for the TCP end
  // waiting.)  Under the lock in the blocking mode.
  Status endSocketSending() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) {
      return Error("close write: " + sys::reasonText(errno));
    }
    socket_send_ended_ = true;
    return Status::success();
  }

  Result<IoStep> takeEndStep() {
    read_end_taken_ = true;
    if (!*read_end_) return read_end_->error();
    return IoStep{};
  }

  // Puts the socket under the session through the BIO that queues what the
  // socket does not take and never raises SIGPIPE; the descriptor stays ours.
  bool attachSocket() {
    BIO_METHOD* method = socketBioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
      errno = ENOMEM;
      return false;
    }
    BIO_set_data(bio, &send_queue_);
    BIO_set_init(bio, 1);
    SSL_set_bio(session_, bio, bio);
    return true;
  }

  // Reads into buffer[done, size) what OpenSSL has at hand, adding to done:
  // it stops once nothing more is decrypted or buffered, since another call
  // would only ask the socket for what a poll tells anyway.  Says what the
  // last call waits for (none when it stopped for that reason or a full
  // buffer).
  Wait readAtHand(char* buffer, std::size_t size, std::size_t& done) {
    Wait wait = Wait::none;
    while (done < size) {
      std::size_t got = 0;
      wait = call([&] { return SSL_read_ex(session_, buffer + done, size - done, &got); });
      if (wait != Wait::none) break;
      done += got;
      if (SSL_has_pending(session_) == 0) break;
    }
    return wait;
  }

  // Runs one SSL call (which returns 1 or a byte count on success) with a
  // clean error queue; says what it waits for, or that it failed.
  template <class Call>
  Wait call(Call&& ssl_call) {
    return callSucceedingFrom(1, std::forward<Call>(ssl_call));
  }

  // One SSL_shutdown: 0 once our close_notify is out (the peer's has not come
  // yet), 1 when the peer's had come before; either way nothing more to send.
  // A handshake message still to be sent (the answer to a KeyUpdate, when
  // the read that took the request could not send it) goes first, with
  // SSL_do_handshake: SSL_shutdown refuses to run before it ("shutdown while
  // in init").
  Wait sendCloseNotify() {
    if (SSL_is_init_finished(session_) != 1) {
      if (Wait wait = call([&] { return SSL_do_handshake(session_); }); wait != Wait::none) {
        return wait;
      }
    }
    return callSucceedingFrom(0, [&] { return SSL_shutdown(session_); });
  }

  // An SSL call that succeeded with any result from `least` on.
  template <class Call>
  Wait callSucceedingFrom(int least, Call&& ssl_call) {
    ERR_clear_error();
    errno = 0;
    int result = ssl_call();
    if (result >= least) return Wait::none;
    last_error_ = SSL_get_error(session_, result);
    last_errno_ = errno;
    last_code_ = ERR_peek_error();
    switch (last_error_) {
      case SSL_ERROR_WANT_READ:
        return Wait::readable;
      case SSL_ERROR_WANT_WRITE:
        return Wait::writable;
      default:
        return Wait::failed;
    }
  }

  static short pollEventsFor(Wait wait) { return wait == Wait::readable ? POLLIN : POLLOUT; }

  // Waits until the socket is ready for one of events; false on a timeout
  // (errno EAGAIN) or a failed poll.
  bool awaitSocket(short events, const Deadline& deadline) {
    pollfd entry{fd_.get(), events, 0};
    for (;;) {
      if (deadline.expired()) {
        errno = EAGAIN;
        return false;
      }
      std::optional<std::chrono::milliseconds> left = deadline.remaining();
      int ready = ::poll(&entry, 1, left ? static_cast<int>(left->count()) : -1);
      if (ready > 0) return true;
      if (ready < 0 && errno != EINTR) return false;
    }
  }

  // The blocking calls: waits until every queued record is out, each wait
  // within the bound of boundWaits.  Takes the lock.
  Status sendQueued(std::string_view operation) {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      if (!send_queue_.flush()) {
        noteSendFailure();
        return errorFrom(operation);
      }
      if (send_queue_.empty()) return Status::success();
      Deadline until = deadline_;
      lock.unlock();
      bool ready = awaitSocket(POLLOUT, until);
      lock.lock();
      if (!ready) return Error(std::string(operation) + ": " + timeoutOrReason(errno));
    }
  }

  // Makes the queue's lasting send failure the last error, as an SSL call
  // that met it would have.
  Wait noteSendFailure() {
    last_error_ = SSL_ERROR_SYSCALL;
    last_errno_ = send_queue_.failure();
    last_code_ = 0;
    return Wait::failed;
  }

  // A renegotiation asked for after our close_notify: our refusal goes into
  // the sink, and an engine that waits for the answer (an OpenSSL one holds
  // its output until it comes) would keep the stream open for ever.  The
  // read ends there, as it would once the engine had the refusal.
  bool refusalCannotLeave() const { return renegotiation_refused_ && close_notify_sent_; }

  // How a failed read ends the stream: cleanly only with the engine's
  // close_notify.  A bare end of the socket is a cut, within a record or
  // between two: every engine ends its TLS streams with a close_notify, so
  // one without it has lost what came after, and the run must not pass for
  // a success.
  Result<std::size_t> readEnd() {
    if (last_error_ == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
    if (renegotiation_refused_) return errorFrom("read");
    bool bare_end = (last_error_ == SSL_ERROR_SYSCALL && last_code_ == 0 && last_errno_ == 0) ||
                    (last_error_ == SSL_ERROR_SSL &&
                     ERR_GET_REASON(last_code_) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (bare_end) {
      return Error("read: unexpected EOF (the engine's TLS stream ended without its close_notify)",
                   ErrorKind::tls_truncated);
    }
    return errorFrom("read");
  }

  Result<std::size_t> takeReadEnd() {
    // The end stays for every later read.
    return *read_end_;
  }

  std::string queuedText() const {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    return reason != nullptr ? reason : "unknown TLS failure";
  }

  Error errorFrom(std::string_view operation) {
    std::string cause = std::string(operation) + ": ";
    // Once we refused the engine's renegotiation, whatever ends the
    // connection (an alert, a reset, a bare end, a failed send) is the
    // engine's answer to the refusal, in whichever order they reach us.
    if (renegotiation_refused_ ||
        (last_error_ == SSL_ERROR_SSL && ERR_GET_REASON(last_code_) == SSL_R_NO_RENEGOTIATION)) {
      return Error(cause + "the engine asked to renegotiate TLS, which is refused");
    }
    if (last_error_ == SSL_ERROR_SSL && last_code_ != 0) {
      int reason = ERR_GET_REASON(last_code_);
      const char* reason_text = ERR_reason_error_string(last_code_);
      std::string text = reason_text != nullptr ? reason_text : "unknown TLS failure";
      if (isCertificateRefusal(reason)) {
        return Error("remote error: tls: " + text, ErrorKind::certificate_rejected);
      }
      cause += text;
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        cause += ": " + verifyFailureText(SSL_get_verify_result(session_));
        return Error(cause, ErrorKind::tls_refused);
      }
      return Error(cause);
    }
    if (last_errno_ != 0) return Error(cause + sys::reasonText(last_errno_));
    return Error(cause + "unexpected end of stream");
  }

  // Why the engine's certificate was refused, in words that point at the
  // fix where OpenSSL's own would not.
  std::string verifyFailureText(long result) const {
    std::string text = X509_verify_cert_error_string(result);
    switch (result) {
      case X509_V_ERR_HOSTNAME_MISMATCH:
      case X509_V_ERR_IP_ADDRESS_MISMATCH: {
        // The first of the chain the engine sent, kept also when
        // verification failed.
        STACK_OF(X509)* chain = SSL_get_peer_cert_chain(session_);
        if (chain == nullptr || sk_X509_num(chain) == 0) return text;
        std::optional<PeerNames> names = alternativeNames(sk_X509_value(chain, 0));
        if (!names) {
          // "mismatch" would send the user looking at the names; the
          // certificate has none that count.
          return "the certificate has no subject alternative name (its Common Name is never "
                 "used as the host's name)";
        }
        if (std::optional<std::string> reason =
                nameRefusalReason(server_name_, names->dns, names->ip)) {
          return text + ": " + *reason;
        }
        return text;
      }
      case X509_V_ERR_EE_KEY_TOO_SMALL:
      case X509_V_ERR_CA_KEY_TOO_SMALL:
      case X509_V_ERR_CA_MD_TOO_WEAK:
        return text +
               ": this system's OpenSSL refuses it at its security level (RSA keys need "
               "2048 bits or more, signatures SHA-256 or better); the engine needs a "
               "stronger certificate";
      default:
        return text;
    }
  }

  struct PeerNames {
    std::vector<std::string> dns;
    std::vector<std::string> ip;
  };

  // The certificate's DNS and IP subject alternative names; nullopt when it
  // has no such extension.
  static std::optional<PeerNames> alternativeNames(X509* certificate) {
    auto* names = static_cast<GENERAL_NAMES*>(
        X509_get_ext_d2i(certificate, NID_subject_alt_name, nullptr, nullptr));
    if (names == nullptr) return std::nullopt;
    PeerNames found;
    for (int i = 0; i < sk_GENERAL_NAME_num(names); ++i) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, i);
      if (name->type == GEN_DNS) {
        const ASN1_IA5STRING* dns = name->d.dNSName;
        found.dns.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(dns)),
                               static_cast<std::size_t>(ASN1_STRING_length(dns)));
      } else if (name->type == GEN_IPADD) {
        const ASN1_OCTET_STRING* ip = name->d.iPAddress;
        char text[INET6_ADDRSTRLEN];
        int family = ASN1_STRING_length(ip) == 4 ? AF_INET : AF_INET6;
        if ((ASN1_STRING_length(ip) == 4 || ASN1_STRING_length(ip) == 16) &&
            ::inet_ntop(family, ASN1_STRING_get0_data(ip), text, sizeof text) != nullptr) {
          found.ip.emplace_back(text);
        }
      }
    }
    GENERAL_NAMES_free(names);
    return found;
  }

  UniqueFd fd_;
  SendQueue send_queue_;  // the data of the session's BIO
  SSL* session_;
  // Step mode: the socket's readiness either way, for pollFd.
  UniqueFd step_poll_;
  // Step mode: the last write step waits for room (the loop polls for it).
  bool write_waits_ = false;
  std::mutex mutex_;  // guards session_ and the fields below
  int last_error_ = 0;
  int last_errno_ = 0;
  unsigned long last_code_ = 0;
  std::optional<Result<std::size_t>> read_end_;
  Deadline deadline_ = Deadline::none();  // bounds the waits of reads and writes
  bool close_notify_sent_ = false;
  bool socket_send_ended_ = false;
  // Step mode: the last read waited for the socket; an end not handed out.
  bool read_waits_ = false;
  bool read_end_taken_ = false;
  bool renegotiation_refused_ = false;    // set by noteRenegotiationRequest
  const SSL_SESSION* offered_ = nullptr;  // the session offered, compared, never used
  bool resumption_refused_ = false;
  std::string server_name_;  // the host the certificate must name
};

}  // namespace

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::load(const Settings& settings) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX* context = impl->context.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  // A TLS 1.2 renegotiation would run a second handshake in the middle of
  // the stream, with its own certificate checks, from inside a read;
  // no engine needs one.
  SSL_CTX_set_options(context, SSL_OP_NO_RENEGOTIATION);
  impl->resumed_step = settings.resumed_handshake_step;
  const std::string& directory = settings.cert_path;
  std::string prefix = "unable to use DOCKER_CERT_PATH `" + directory + "`: ";
  if (!settings.context_name.empty()) {
    prefix = "unable to use the TLS files of docker context `" + settings.context_name + "` in `" +
             directory + "`: ";
  } else if (settings.cert_path_from_home) {
    prefix = "unable to use the certificates in `" + directory +
             "` (DOCKER_TLS_VERIFY is set, DOCKER_CERT_PATH is not): ";
  }
  auto failed = [&](const std::string& problem) {
    ERR_clear_error();
    return Error(prefix + problem, ErrorKind::tls_files);
  };

  std::string cert_file = directory + "/cert.pem";
  std::string key_file = directory + "/key.pem";
  std::string ca_file = directory + "/ca.pem";
  // Every file is read before any is used, so a missing one is named before
  // a broken one.  ca.pem is optional only without DOCKER_TLS_VERIFY: a user
  // who asked for verification gets no stand-in for the authority named.
  Result<std::string> cert_text = readPemFile(cert_file);
  if (!cert_text) return failed(cert_text.error().text());
  Result<std::string> key_text = readPemFile(key_file);
  if (!key_text) return failed(key_text.error().text());
  std::optional<std::string> ca_text;
  if (settings.tls_verify || fileExists(ca_file)) {
    Result<std::string> read = readPemFile(ca_file);
    if (!read) return failed(read.error().text());
    ca_text = std::move(read.value());
  }

  std::vector<X509Pointer> chain = readCertificates(cert_text.value());
  if (chain.empty()) return failed("no certificate in " + cert_file);
  if (SSL_CTX_use_certificate(context, chain[0].get()) != 1) {
    int reason = ERR_GET_REASON(ERR_peek_last_error());
    if (reason == SSL_R_EE_KEY_TOO_SMALL || reason == SSL_R_CA_MD_TOO_WEAK) {
      return failed("load " + cert_file + ": " + lastErrorText() +
                    ": this system's OpenSSL refuses it at its security level (RSA keys need 2048 "
                    "bits or more, signatures SHA-256 or better); make a stronger key and "
                    "certificate");
    }
    return failed("load " + cert_file + ": " + lastErrorText());
  }
  for (std::size_t i = 1; i < chain.size(); ++i) {
    if (SSL_CTX_add1_chain_cert(context, chain[i].get()) != 1) {
      return failed("load " + cert_file + ": " + lastErrorText());
    }
  }

  KeyPointer key = readPrivateKey(key_text.value());
  if (!key) {
    unsigned long error = ERR_peek_last_error();
    if (ERR_GET_REASON(error) == PEM_R_BAD_PASSWORD_READ ||
        ERR_GET_REASON(error) == PEM_R_BAD_DECRYPT) {
      return failed("the private key in " + key_file +
                    " is encrypted; only an unencrypted key can be used");
    }
    return failed("no private key in " + key_file);
  }
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return failed("the private key in " + key_file + " does not belong to the certificate in " +
                  cert_file);
  }

  // ca.pem names the authority that signs the engine's certificate, and only
  // that one: a server with a certificate from any public (or SSL_CERT_FILE)
  // authority is not the engine the user meant.  The system roots stand in
  // only when there is no ca.pem.
  if (!ca_text && SSL_CTX_set_default_verify_paths(context) != 1) {
    return failed("load the system roots: " + lastErrorText());
  }
  if (ca_text) {
    std::vector<X509Pointer> authorities = readCertificates(*ca_text);
    if (authorities.empty()) return failed("no certificate in " + ca_file);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const X509Pointer& authority : authorities) {
      if (X509_STORE_add_cert(store, authority.get()) != 1 &&
          ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return failed("load " + ca_file + ": " + lastErrorText());
      }
    }
  }
  // TLS 1.3 is offered (OpenSSL's highest by default); sessions are kept by
  // the configuration, not in OpenSSL's cache, so that the newest one is
  // offered by the next connection (see Impl).
  SSL_CTX_set_session_cache_mode(context, SSL_SESS_CACHE_CLIENT | SSL_SESS_CACHE_NO_INTERNAL_STORE);
  if (configSlot() < 0 || SSL_CTX_set_ex_data(context, configSlot(), impl.get()) != 1) {
    return failed("set up TLS sessions: " + lastErrorText());
  }
  SSL_CTX_sess_set_new_cb(context, keepNewSession);
  ERR_clear_error();
  impl->context.set_verify_mode(asio::ssl::verify_peer);
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

Result<std::unique_ptr<ByteTransport>> startTls(UniqueFd fd, const TlsClientConfig& config,
                                                const std::string& server_name,
                                                const Deadline& deadline, bool* resumption_failed) {
  auto transport = std::make_unique<TlsTransport>(config, std::move(fd));
  if (Status status = transport->handshake(config, server_name, deadline); !status) {
    if (resumption_failed != nullptr) *resumption_failed = transport->resumptionRefused();
    return status.error();
  }
  return std::unique_ptr<ByteTransport>(std::move(transport));
}

}  // namespace vornex::engine
