#include "engine/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <poll.h>

#include <boost/asio/ssl/context.hpp>
#include <mutex>
#include <optional>

#include "src/helper/sys.hpp"

namespace vornex::engine {

namespace asio = boost::asio;

struct TlsClientConfig::Impl {
  // Only SSL_new reads it after loading; asio wants it non-const for that.
  mutable asio::ssl::context context{asio::ssl::context::tls_client};
};

namespace {

bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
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

// The encrypted connection, driven by OpenSSL directly on a non-blocking
// socket.  The attached connection reads and writes at the same time on two
// threads; an OpenSSL session allows one call at a time, so each SSL call
// runs under a lock that is never held while waiting: a reader waiting for
// the engine leaves the session free for a writer, and the other way round.
// A read hands out every decrypted byte already at hand, up to the caller's
// size, so a stream of 16 KiB records costs one wake-up per arrival, not one
// per record; it never waits for more than the first byte.
class TlsTransport final : public ByteTransport {
 public:
  TlsTransport(const TlsClientConfig& config, UniqueFd fd)
      : fd_(std::move(fd)), session_(SSL_new(config.impl().context.native_handle())) {}

  ~TlsTransport() override {
    if (session_ != nullptr) SSL_free(session_);
  }

  MaybeFault handshake(const std::string& server_name, const Deadline& deadline) {
    if (session_ == nullptr) return Fault{FaultKind::other, "tls handshake: " + queuedText()};
    int flags = ::fcntl(fd_.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd_.get(), F_SETFL, flags | O_NONBLOCK) < 0 ||
        SSL_set_fd(session_, fd_.get()) != 1) {
      return Fault{FaultKind::other, "tls handshake: " + sys::reasonText(errno)};
    }
    // A write may end after some records; the caller goes on from there.
    SSL_set_mode(session_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
    // Records are taken from the socket in large reads rather than a header
    // and a body at a time: fewer system calls per record.
    SSL_set_read_ahead(session_, 1);
    SSL_set_default_read_buffer_len(session_, kReadAheadBytes);
    if (!server_name.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(session_);
      if (isIpAddress(server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
        SSL_set_tlsext_host_name(session_, server_name.c_str());
      }
    }
    for (;;) {
      Wait wait = call([&] { return SSL_connect(session_); });
      if (wait == Wait::none) return std::nullopt;
      if (wait == Wait::failed) return faultFrom("tls handshake");
      if (!awaitSocket(wait, deadline)) {
        return Fault{FaultKind::unreachable, "tls handshake: i/o timeout"};
      }
    }
  }

  Attempt<std::size_t> readSome(char* buffer, std::size_t size) override {
    if (size == 0) return std::size_t{0};
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (read_end_) return takeReadEnd();
    }
    std::size_t done = 0;
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
      // Everything at hand, without waiting once a byte is there.
      Wait wait = Wait::none;
      while (done < size) {
        std::size_t got = 0;
        wait = call([&] { return SSL_read_ex(session_, buffer + done, size - done, &got); });
        if (wait != Wait::none) break;
        done += got;
      }
      if (done > 0) {
        if (wait == Wait::failed) read_end_ = readEnd();
        return done;
      }
      if (wait == Wait::failed) {
        read_end_ = readEnd();
        return takeReadEnd();
      }
      lock.unlock();
      bool ready = awaitSocket(wait, Deadline::none());
      lock.lock();
      if (!ready) return Fault{FaultKind::other, "read: " + sys::reasonText(errno)};
    }
  }

  MaybeFault writeAll(std::string_view bytes) override {
    while (!bytes.empty()) {
      Wait wait;
      {
        std::lock_guard<std::mutex> lock(mutex_);
        std::size_t written = 0;
        wait = call([&] { return SSL_write_ex(session_, bytes.data(), bytes.size(), &written); });
        if (wait == Wait::failed) return faultFrom("write");
        bytes.remove_prefix(written);
      }
      if (wait != Wait::none && !awaitSocket(wait, Deadline::none())) {
        return Fault{FaultKind::other, "write: " + sys::reasonText(errno)};
      }
    }
    return std::nullopt;
  }

  MaybeFault shutdownSend() override {
    // The socket's sending side ends; the engine reads that as the end of the
    // stream, and its answer still flows back through the TLS session.
    if (::shutdown(fd_.get(), SHUT_WR) != 0) {
      return Fault{FaultKind::other, "close write: " + sys::reasonText(errno)};
    }
    return std::nullopt;
  }

  void close() override { ::shutdown(fd_.get(), SHUT_RDWR); }

  bool idleAndOpen() override {
    std::lock_guard<std::mutex> lock(mutex_);
    return !read_end_ && SSL_has_pending(session_) == 0 && socketQuiet(fd_.get());
  }

 private:
  // Runs one SSL call (which returns 1 or a byte count on success) with a
  // clean error queue; says what it waits for, or that it failed.
  template <class Call>
  Wait call(Call&& ssl_call) {
    ERR_clear_error();
    errno = 0;
    int result = ssl_call();
    if (result > 0) return Wait::none;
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

  // How a failed read ends the stream: cleanly (an engine that closes without
  // a TLS close_notify has still ended it for our purposes) or with a fault.
  Attempt<std::size_t> readEnd() {
    bool clean = last_error_ == SSL_ERROR_ZERO_RETURN ||
                 (last_error_ == SSL_ERROR_SYSCALL && last_code_ == 0 && last_errno_ == 0) ||
                 (last_error_ == SSL_ERROR_SSL &&
                  ERR_GET_REASON(last_code_) == SSL_R_UNEXPECTED_EOF_WHILE_READING);
    if (clean) return std::size_t{0};
    return faultFrom("read");
  }

  Attempt<std::size_t> takeReadEnd() {
    // The end stays for every later read.
    return *read_end_;
  }

  std::string queuedText() const {
    const char* reason = ERR_reason_error_string(ERR_peek_error());
    return reason != nullptr ? reason : "unknown TLS failure";
  }

  Fault faultFrom(std::string_view operation) {
    std::string cause = std::string(operation) + ": ";
    if (last_error_ == SSL_ERROR_SSL && last_code_ != 0) {
      int reason = ERR_GET_REASON(last_code_);
      const char* reason_text = ERR_reason_error_string(last_code_);
      std::string text = reason_text != nullptr ? reason_text : "unknown TLS failure";
      if (isCertificateRefusal(reason)) {
        return Fault{FaultKind::certificate_rejected, "remote error: tls: " + text};
      }
      cause += text;
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        cause += ": ";
        cause += X509_verify_cert_error_string(SSL_get_verify_result(session_));
      }
      return Fault{FaultKind::other, cause};
    }
    if (last_errno_ != 0) return Fault{FaultKind::other, cause + sys::reasonText(last_errno_)};
    return Fault{FaultKind::other, cause + "unexpected end of stream"};
  }

  UniqueFd fd_;
  SSL* session_;
  std::mutex mutex_;  // guards session_ and the fields below
  int last_error_ = 0;
  int last_errno_ = 0;
  unsigned long last_code_ = 0;
  std::optional<Attempt<std::size_t>> read_end_;
};

}  // namespace

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::load(const std::string& cert_path) {
  auto impl = std::make_unique<Impl>();
  asio::ssl::context& context = impl->context;
  SSL_CTX_set_min_proto_version(context.native_handle(), TLS1_2_VERSION);
  std::string prefix = "unable to use DOCKER_CERT_PATH `" + cert_path + "`: ";
  auto failed = [&](const std::string& what, const boost::system::error_code& error) {
    const char* reason = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
    return Error(prefix + what + ": " + (reason != nullptr ? reason : error.message()));
  };

  std::string cert_file = cert_path + "/cert.pem";
  std::string key_file = cert_path + "/key.pem";
  std::string ca_file = cert_path + "/ca.pem";
  for (const std::string& file : {cert_file, key_file}) {
    if (!fileExists(file)) return Error(prefix + "open " + file + ": no such file or directory");
  }
  boost::system::error_code error;
  context.use_certificate_chain_file(cert_file, error);
  if (error) return failed("load " + cert_file, error);
  context.use_private_key_file(key_file, asio::ssl::context::pem, error);
  if (error) return failed("load " + key_file, error);
  context.set_default_verify_paths(error);
  if (error) return failed("load the system roots", error);
  if (fileExists(ca_file)) {
    context.load_verify_file(ca_file, error);
    if (error) return failed("load " + ca_file, error);
  }
  context.set_verify_mode(asio::ssl::verify_peer);
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

Attempt<std::unique_ptr<ByteTransport>> startTls(UniqueFd fd, const TlsClientConfig& config,
                                                 const std::string& server_name,
                                                 const Deadline& deadline) {
  auto transport = std::make_unique<TlsTransport>(config, std::move(fd));
  if (MaybeFault fault = transport->handshake(server_name, deadline)) return *fault;
  return std::unique_ptr<ByteTransport>(std::move(transport));
}

}  // namespace vornex::engine
