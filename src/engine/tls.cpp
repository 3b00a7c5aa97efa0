#include "src/engine/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/ssl/context.hpp>
#include <cstring>
#include <mutex>
#include <optional>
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
// engine's HelloRequest is answered with a no_renegotiation warning and
// reading goes on, and an OpenSSL server then ends the connection with a
// handshake_failure alert, which on its own would read as a failed handshake.
// Noting our warning lets the error name the cause.
void noteRefusedRenegotiation(const SSL* ssl, int where, int alert) {
  if ((where & SSL_CB_WRITE_ALERT) != SSL_CB_WRITE_ALERT ||
      (alert & 0xff) != SSL_AD_NO_RENEGOTIATION) {
    return;
  }
  if (auto* refused = static_cast<bool*>(SSL_get_ex_data(ssl, refusalSlot()))) *refused = true;
}

// OpenSSL's own socket BIO writes with write(), so an engine that has gone
// away would turn a write (data, an alert, a handshake message) into a
// SIGPIPE, whose default action ends the launcher on the spot, with the
// console still raw.  This BIO sends with MSG_NOSIGNAL instead (the write
// fails with EPIPE), which costs nothing per call, unlike blocking the signal
// around every SSL call (four system calls each, per 16 KiB record).  It
// borrows the descriptor; the transport owns it.
int socketBioWrite(BIO* bio, const char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t sent =
      ::send(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_write(bio);
  }
  return static_cast<int>(sent);
}

int socketBioRead(BIO* bio, char* data, int size) {
  BIO_clear_retry_flags(bio);
  ssize_t got = ::recv(BIO_get_fd(bio, nullptr), data, static_cast<std::size_t>(size), 0);
  if (got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
    BIO_set_retry_read(bio);
  }
  return static_cast<int>(got);
}

int socketBioPuts(BIO* bio, const char* text) {
  return socketBioWrite(bio, text, static_cast<int>(std::strlen(text)));
}

BIO_METHOD* socketBioMethod() {
  // Everything but reading and writing (the descriptor's keeping, flush,
  // end-of-file and the rest of the controls) is the socket BIO's own.
  static BIO_METHOD* const method = [] {
    const BIO_METHOD* plain = BIO_s_socket();
    BIO_METHOD* made = BIO_meth_new(
        BIO_get_new_index() | BIO_TYPE_SOURCE_SINK | BIO_TYPE_DESCRIPTOR, "vornex socket");
    if (made == nullptr) return made;
    BIO_meth_set_write(made, socketBioWrite);
    BIO_meth_set_read(made, socketBioRead);
    BIO_meth_set_puts(made, socketBioPuts);
    BIO_meth_set_ctrl(made, BIO_meth_get_ctrl(plain));
    BIO_meth_set_create(made, BIO_meth_get_create(plain));
    BIO_meth_set_destroy(made, BIO_meth_get_destroy(plain));
    return made;
  }();
  return method;
}

// The encrypted connection, driven by OpenSSL directly on a non-blocking
// socket.  The attached connection reads and writes at the same time on two
// threads; an OpenSSL session allows one call at a time, so each SSL call
// runs under a lock that is never held while waiting: a reader waiting for
// the engine leaves the session free for a writer, and the other way round.
// A read hands out every decrypted byte already at hand, up to the caller's
// size, so a stream of 16 KiB records costs one wake-up per arrival, not one
// per record; it never waits for more than the first byte.
// In step mode one thread alone drives the session, one or a few SSL calls a
// step, so the lock is not taken there; a KeyUpdate the engine asks to be
// answered goes out with our next SSL_write, as OpenSSL does it when one
// thread drives both directions of the session.
class TlsTransport final : public ByteTransport {
 public:
  TlsTransport(const TlsClientConfig& config, UniqueFd fd)
      : fd_(std::move(fd)), session_(SSL_new(config.impl().context.native_handle())) {
    if (session_ != nullptr) {
      SSL_set_ex_data(session_, refusalSlot(), &renegotiation_refused_);
      SSL_set_info_callback(session_, noteRefusedRenegotiation);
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
    // A write goes on until every record of the caller's bytes is out (or
    // the socket is full; the same bytes are then handed in again): one
    // call, and one turn of the lock, for a whole chunk of input rather than
    // one per 16 KiB record, which the reader would contend for each time.
    SSL_set_mode(session_, SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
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
      if (!awaitSocket(wait, step)) {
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
      if (done > 0) {
        if (wait == Wait::failed) read_end_ = readEnd();
        return done;
      }
      if (wait == Wait::failed) {
        read_end_ = readEnd();
        return takeReadEnd();
      }
      Deadline until = deadline_;
      lock.unlock();
      bool ready = awaitSocket(wait, until);
      lock.lock();
      if (!ready) return Error("read: " + timeoutOrReason(errno));
    }
  }

  Status writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      Wait wait;
      Deadline until = Deadline::none();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t written = 0;
        wait = call([&] { return SSL_write_ex(session_, bytes.data(), bytes.size(), &written); });
        if (wait == Wait::failed) return errorFrom("write");
        bytes.remove_prefix(written);
        until = deadline_;
      }
      if (wait != Wait::none && !awaitSocket(wait, until)) {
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
        if (wait == Wait::none) close_notify_sent_ = true;
      }
      if (wait != Wait::none && !awaitSocket(wait, Deadline::none())) {
        return Error("close write: " + sys::reasonText(errno));
      }
    }
    std::lock_guard<std::mutex> lock(mutex_);
    return endSocketSending();
  }

  Status enterStepMode() override {
    // The socket is non-blocking since the handshake.  A partial write hands
    // back what went out as soon as the socket is full, so a step can say
    // how much of the caller's bytes it took (each record is then gone).
    SSL_set_mode(session_, SSL_MODE_ENABLE_PARTIAL_WRITE);
    return Status::success();
  }

  int pollFd() const override { return fd_.get(); }

  Result<IoStep> tryRead(char* buffer, std::size_t size) override {
    if (size == 0) return Error("read: no room to read into");
    if (read_end_) return takeEndStep();
    std::size_t done = 0;
    // Everything at hand, as readSome does.
    Wait wait = readAtHand(buffer, size, done);
    // What is held after a wait is an incomplete record: only the socket can
    // complete it, so hasBuffered says no until the next read.
    read_waits_ = wait == Wait::readable || wait == Wait::writable;
    if (wait == Wait::failed) read_end_ = readEnd();
    if (done > 0) return IoStep{done, IoWait::none};
    if (read_end_) return takeEndStep();
    return IoStep{0, stepWait(wait)};
  }

  Result<IoStep> tryWrite(std::string_view bytes) override {
    if (bytes.empty()) return IoStep{};
    std::size_t written = 0;
    Wait wait = call([&] { return SSL_write_ex(session_, bytes.data(), bytes.size(), &written); });
    if (wait == Wait::failed) return errorFrom("write");
    if (wait != Wait::none) return IoStep{0, stepWait(wait)};
    return IoStep{written, IoWait::none};
  }

  Result<IoStep> trySendEnd() override {
    if (!close_notify_sent_) {
      Wait wait = sendCloseNotify();
      if (wait == Wait::failed) return errorFrom("close write");
      if (wait != Wait::none) return IoStep{0, stepWait(wait)};
      close_notify_sent_ = true;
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
      if (wait != Wait::readable) return false;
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

  // After our close_notify, the socket's sending side ends too, for a peer
  // that reads the TCP stream itself, and the session writes into a sink
  // from then on.  OpenSSL 3.0 goes on reading past a KeyUpdate the engine
  // asks to be answered (update_requested) after our close_notify: it keeps
  // the answer for our next SSL_write, which never comes.  The sink is for
  // a library that sends such an answer (or an alert) from within SSL_read:
  // on the shut socket that is an EPIPE, which would end the read before the
  // engine's own close_notify.  Nothing may follow our close_notify anyway,
  // and nothing could get out.  (Keeping the socket open until the engine
  // ends instead would leave a peer that waits for the TCP end waiting.)
  // Under the lock in the blocking mode.
  Status endSocketSending() {
    if (::shutdown(fd_.get(), SHUT_WR) != 0) {
      return Error("close write: " + sys::reasonText(errno));
    }
    socket_send_ended_ = true;
    if (BIO* sink = BIO_new(BIO_s_null())) SSL_set0_wbio(session_, sink);
    return Status::success();
  }

  Result<IoStep> takeEndStep() {
    read_end_taken_ = true;
    if (!*read_end_) return read_end_->error();
    return IoStep{};
  }

  // Puts the socket under the session through the BIO that never raises
  // SIGPIPE; the descriptor stays ours (BIO_NOCLOSE).
  bool attachSocket() {
    BIO_METHOD* method = socketBioMethod();
    BIO* bio = method != nullptr ? BIO_new(method) : nullptr;
    if (bio == nullptr) {
      errno = ENOMEM;
      return false;
    }
    BIO_set_fd(bio, fd_.get(), BIO_NOCLOSE);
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
  Wait sendCloseNotify() {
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

  // Waits until the socket is ready that way; false on a timeout (errno
  // EAGAIN) or a failed poll.
  bool awaitSocket(Wait wait, const Deadline& deadline) {
    pollfd entry{fd_.get(), static_cast<short>(wait == Wait::readable ? POLLIN : POLLOUT), 0};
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

  // How a failed read ends the stream: cleanly only with the engine's
  // close_notify.  A bare end of the socket is a cut, within a record or
  // between two: every engine ends its TLS streams with a close_notify, so
  // one without it has lost what came after, and the run must not pass for
  // a success.
  Result<std::size_t> readEnd() {
    if (last_error_ == SSL_ERROR_ZERO_RETURN) return std::size_t{0};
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
    if (last_error_ == SSL_ERROR_SSL && last_code_ != 0) {
      int reason = ERR_GET_REASON(last_code_);
      // An alert from the engine after we refused its renegotiation is its
      // answer to the refusal (reasons from SSL_AD_REASON_OFFSET on are the
      // alerts the peer sent).
      if (reason == SSL_R_NO_RENEGOTIATION ||
          (renegotiation_refused_ && reason >= SSL_AD_REASON_OFFSET)) {
        return Error(cause + "the engine asked to renegotiate TLS, which is refused");
      }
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
  SSL* session_;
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
  bool renegotiation_refused_ = false;    // set by noteRefusedRenegotiation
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
