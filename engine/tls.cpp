/*
 * Loads a client's PEM files into a TLS context and runs TLS over a socket that is already
 * connected. TlsClientConfig::load reads and checks the certificate, key and authorities once;
 * startTls then wraps a descriptor in a TlsTransport and completes the handshake before handing it
 * out. Each transport has its own io_context and worker thread: handshake, readSome and writeAll
 * post their work there and block the caller on a promise until it is done. Failures from OpenSSL
 * or the socket pass through faultFrom, which chooses the FaultKind and the wording.
 */
#include "engine/tls.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <sys/stat.h>

#include <boost/asio/generic/stream_protocol.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <future>
#include <thread>
#include <vector>

#include "src/helper/sys.hpp"

namespace vornex::engine {

namespace asio = boost::asio;

struct TlsClientConfig::Impl {
  // Only SSL_new reads it after loading; asio wants it non-const for that.
  mutable asio::ssl::context context{asio::ssl::context::tls_client};
};

namespace {

// Tells an absent ca.pem from one that cannot be used. A directory of that name counts as
// existing, so load goes on to read it and reports the failure instead of skipping it.
bool fileExists(const std::string& path) {
  struct stat status {};
  return ::stat(path.c_str(), &status) == 0;
}

// 1 << 20 is 1048576 bytes: a file of exactly that size is read, one byte more is refused. The cap
// also keeps the size within the int that memoryBio casts it to.
constexpr off_t kMaxPemFileBytes = 1 << 20;

// The whole of a PEM file.  Errors name the file and the cause, as the
// system says it ("is a directory", "permission denied").
Result<std::string> readPemFile(const std::string& path) {
  // O_NONBLOCK: a FIFO put in the file's place must not hang the launcher.
  UniqueFd fd(sys::retryOnInterrupt(
      [&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK); }));
  if (!fd.valid()) return sys::systemError("open", path, errno);
  // The checks look at the open descriptor, not the path, so they describe the very file that is
  // read even if the path is replaced meanwhile.
  struct stat status {};
  if (::fstat(fd.get(), &status) != 0) return sys::systemError("stat", path, errno);
  if (S_ISDIR(status.st_mode)) return sys::systemError("read", path, EISDIR);
  if (!S_ISREG(status.st_mode)) return Error("read " + path + ": not a regular file");
  if (status.st_size > kMaxPemFileBytes) {
    return Error("read " + path + ": larger than " + std::to_string(kMaxPemFileBytes) + " bytes");
  }
  // An empty file gives an empty text and skips the loop; load then reports that it holds no
  // certificate or key.
  std::string text(static_cast<std::size_t>(status.st_size), '\0');
  std::size_t done = 0;
  while (done < text.size()) {
    ssize_t count = sys::readSome(fd.get(), text.data() + done, text.size() - done);
    if (count < 0) return sys::systemError("read", path, errno);
    // The file shrank after fstat. The resize below cuts off the zero bytes that were never
    // filled; bytes appended after fstat are not read.
    if (count == 0) break;
    done += static_cast<std::size_t>(count);
  }
  text.resize(done);
  return text;
}

// The three deleters let unique_ptr release OpenSSL objects on every return path. For certificates
// and keys this drops one reference, so an object the context also holds lives on.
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

// The BIO reads straight from the text's memory without copying it, so the text must outlive the
// BIO.
BioPointer memoryBio(const std::string& text) {
  return BioPointer(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
}

// Every certificate of a PEM text, in order.
std::vector<X509Pointer> readCertificates(const std::string& text) {
  std::vector<X509Pointer> certificates;
  BioPointer bio = memoryBio(text);
  if (!bio) return certificates;
  // PEM blocks of other types are skipped. The loop ends when no further certificate can be read,
  // which also leaves an entry in OpenSSL's error queue; load clears it at the end.
  while (X509* certificate = PEM_read_bio_X509(bio.get(), nullptr, refusePassphrase, nullptr)) {
    certificates.emplace_back(certificate);
  }
  return certificates;
}

// Null means no usable key. The reason stays in OpenSSL's error queue, where load looks to tell an
// encrypted key from a missing one.
KeyPointer readPrivateKey(const std::string& text) {
  BioPointer bio = memoryBio(text);
  if (!bio) return nullptr;
  return KeyPointer(PEM_read_bio_PrivateKey(bio.get(), nullptr, refusePassphrase, nullptr));
}

// Only peeks at the queue, so the entry stays until load's failed helper or its final step clears
// it.
std::string lastErrorText() {
  const char* reason = ERR_reason_error_string(ERR_peek_last_error());
  return reason != nullptr ? reason : "unknown error";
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

// The posted lambdas capture the caller's locals by reference. That holds only because every
// operation waits for its promise before returning, so a new operation must wait in the same way.
class TlsTransport final : public ByteTransport {
 public:
  // Takes over the descriptor. The TLS session keeps its own reference to the shared SSL context,
  // so one config can serve several connections.
  TlsTransport(const TlsClientConfig& config, UniqueFd fd)
      : work_(asio::make_work_guard(io_)), stream_(io_, config.impl().context), fd_(fd.get()) {
    // The generic protocol has to be told the socket's address family; asking the socket itself
    // lets TCP and Unix sockets take the same path.
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    ::getsockname(fd.get(), reinterpret_cast<sockaddr*>(&address), &length);
    boost::system::error_code ignored;
    stream_.next_layer().assign(asio::generic::stream_protocol(address.ss_family, 0), fd.release(),
                                ignored);
    // One thread runs every TLS operation of this connection: an OpenSSL
    // session cannot be driven from two threads, yet the attached connection
    // reads and writes at the same time.
    worker_ = std::thread([this] { io_.run(); });
  }

  // The order matters: shutting the socket down makes pending operations finish, dropping the work
  // guard lets run() return, and only then can the join end. The stream is destroyed after that,
  // when no thread uses it.
  ~TlsTransport() override {
    ::shutdown(fd_, SHUT_RDWR);
    work_.reset();
    worker_.join();
  }

  // Must succeed before any read or write. With a server name, the certificate has to match it as
  // well as chain to a known root; an empty name leaves only the chain check.
  MaybeFault handshake(const std::string& server_name, const Deadline& deadline) {
    SSL* session = stream_.native_handle();
    if (!server_name.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(session);
      if (isIpAddress(server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
        // Server name indication carries host names only, so an address literal is checked against
        // the certificate but not sent.
        SSL_set_tlsext_host_name(session, server_name.c_str());
      }
    }
    bool timed_out = false;
    asio::steady_timer timer(io_);
    std::promise<boost::system::error_code> done;
    asio::post(io_, [&] {
      // A deadline without a limit gives no value, and then no timer is started.
      if (std::optional<std::chrono::milliseconds> left = deadline.remaining()) {
        timer.expires_after(*left);
        timer.async_wait([&](boost::system::error_code error) {
          // An error here means the timer was cancelled because the handshake finished first.
          if (error) return;
          timed_out = true;
          boost::system::error_code ignored;
          // Cancelling the socket operation makes the handshake handler run with an error, which
          // releases the waiting caller.
          stream_.next_layer().cancel(ignored);
        });
      }
      stream_.async_handshake(asio::ssl::stream_base::client, [&](boost::system::error_code error) {
        timer.cancel();
        done.set_value(error);
      });
    });
    boost::system::error_code error = done.get_future().get();
    // The timer's handler may still be queued; let it run before the timer dies.
    std::promise<void> drained;
    asio::post(io_, [&] { drained.set_value(); });
    drained.get_future().wait();
    // Tested before the error, because a handshake cut off by the timer also reports one, and that
    // would hide the timeout.
    if (timed_out) return Fault{FaultKind::unreachable, "tls handshake: i/o timeout"};
    if (error) return faultFrom(error, "tls handshake");
    return std::nullopt;
  }

  Attempt<std::size_t> readSome(char* buffer, std::size_t size) override {
    std::promise<std::pair<boost::system::error_code, std::size_t>> done;
    asio::post(io_, [&] {
      stream_.async_read_some(asio::buffer(buffer, size),
                              [&](boost::system::error_code error, std::size_t count) {
                                done.set_value({error, count});
                              });
    });
    auto [error, count] = done.get_future().get();
    // An engine that closes without a TLS close_notify has still ended the
    // stream cleanly for our purposes.
    if (error == asio::error::eof || error == asio::ssl::error::stream_truncated) {
      // Zero bytes stands for the end of the stream, not for a failure.
      return std::size_t{0};
    }
    if (error) return faultFrom(error, "read");
    return count;
  }

  MaybeFault writeAll(std::string_view bytes) override {
    std::promise<boost::system::error_code> done;
    asio::post(io_, [&] {
      // Repeats partial writes until all bytes are sent or an error occurs. The bytes are not
      // copied first, so they must stay valid until the call returns.
      asio::async_write(
          stream_, asio::buffer(bytes.data(), bytes.size()),
          [&](boost::system::error_code error, std::size_t) { done.set_value(error); });
    });
    boost::system::error_code error = done.get_future().get();
    if (error) return faultFrom(error, "write");
    return std::nullopt;
  }

  MaybeFault shutdownSend() override {
    // The socket's sending side ends; the engine reads that as the end of the
    // stream, and its answer still flows back through the TLS session.
    if (::shutdown(fd_, SHUT_WR) != 0) {
      return Fault{FaultKind::other, "close write: " + sys::reasonText(errno)};
    }
    return std::nullopt;
  }

  // Only shuts the socket down, which wakes a read blocked in another thread. The descriptor stays
  // open until the stream is destroyed, so its number cannot be reused while fd_ still refers to
  // it.
  void close() override { ::shutdown(fd_, SHUT_RDWR); }

 private:
  // Used for reads and writes too, not just the handshake: in TLS 1.3 the client can finish its
  // handshake before the engine judges the client certificate, so a refusal may first show up in a
  // later read.
  Fault faultFrom(const boost::system::error_code& error, std::string_view operation) {
    std::string cause = std::string(operation) + ": ";
    if (error.category() == asio::error::get_ssl_category()) {
      int reason = ERR_GET_REASON(static_cast<unsigned long>(error.value()));
      const char* reason_text = ERR_reason_error_string(static_cast<unsigned long>(error.value()));
      std::string text = reason_text != nullptr ? reason_text : error.message();
      if (isCertificateRefusal(reason)) {
        return Fault{FaultKind::certificate_rejected, "remote error: tls: " + text};
      }
      cause += text;
      // The reason alone says only that verification failed; the session's verify result adds why,
      // such as an expired certificate or an unknown issuer.
      if (reason == SSL_R_CERTIFICATE_VERIFY_FAILED) {
        long result = SSL_get_verify_result(stream_.native_handle());
        cause += ": ";
        cause += X509_verify_cert_error_string(result);
      }
      return Fault{FaultKind::other, cause};
    }
    if (error == asio::error::connection_reset || error == asio::error::broken_pipe) {
      cause += sys::reasonText(error.value());
    } else {
      cause += error.message();
    }
    return Fault{FaultKind::other, cause};
  }

  // Members are destroyed in reverse order, so io_ must stay ahead of the work guard and the
  // stream, which both refer to it.
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ssl::stream<asio::generic::stream_protocol::socket> stream_;
  int fd_;  // owned by stream_; kept for shutdown from any thread
  std::thread worker_;
};

}  // namespace

TlsClientConfig::TlsClientConfig(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
TlsClientConfig::~TlsClientConfig() = default;

Result<std::shared_ptr<const TlsClientConfig>> TlsClientConfig::load(const Settings& settings) {
  auto impl = std::make_unique<Impl>();
  SSL_CTX* context = impl->context.native_handle();
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  const std::string& directory = settings.cert_path;
  std::string prefix = settings.cert_path_from_home
                           ? "unable to use the certificates in `" + directory +
                                 "` (DOCKER_TLS_VERIFY is set, DOCKER_CERT_PATH is not): "
                           : "unable to use DOCKER_CERT_PATH `" + directory + "`: ";
  // The problem text is built before the body runs, so a lastErrorText() in the argument still
  // sees the queue that is cleared here.
  auto failed = [&](const std::string& problem) {
    ERR_clear_error();
    return Error(prefix + problem);
  };

  std::string cert_file = directory + "/cert.pem";
  std::string key_file = directory + "/key.pem";
  std::string ca_file = directory + "/ca.pem";
  // Every file is read before any is used, so a missing one is named before
  // a broken one; ca.pem is optional only with DOCKER_CERT_PATH.
  Result<std::string> cert_text = readPemFile(cert_file);
  if (!cert_text) return failed(cert_text.error().text());
  Result<std::string> key_text = readPemFile(key_file);
  if (!key_text) return failed(key_text.error().text());
  std::optional<std::string> ca_text;
  if (settings.cert_path_from_home || fileExists(ca_file)) {
    Result<std::string> read = readPemFile(ca_file);
    if (!read) return failed(read.error().text());
    ca_text = std::move(read.value());
  }

  std::vector<X509Pointer> chain = readCertificates(cert_text.value());
  if (chain.empty()) return failed("no certificate in " + cert_file);
  // The first certificate must be the client's own; those after it are sent as its chain. Both
  // calls take their own references, so the pointers in the vector can free theirs.
  if (SSL_CTX_use_certificate(context, chain[0].get()) != 1) {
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
    // refusePassphrase makes OpenSSL fail with one of these reasons when the key needs a
    // passphrase, which earns a clearer message than a missing key.
    if (ERR_GET_REASON(error) == PEM_R_BAD_PASSWORD_READ ||
        ERR_GET_REASON(error) == PEM_R_BAD_DECRYPT) {
      return failed("the private key in " + key_file +
                    " is encrypted; only an unencrypted key can be used");
    }
    return failed("no private key in " + key_file);
  }
  // Comes after the certificate is set, because the key is compared with the one already in the
  // context.
  if (SSL_CTX_use_PrivateKey(context, key.get()) != 1 || SSL_CTX_check_private_key(context) != 1) {
    return failed("the private key in " + key_file + " does not belong to the certificate in " +
                  cert_file);
  }

  // The system roots are loaded in any case; ca.pem adds to them and does not replace them.
  if (SSL_CTX_set_default_verify_paths(context) != 1) {
    return failed("load the system roots: " + lastErrorText());
  }
  if (ca_text) {
    std::vector<X509Pointer> authorities = readCertificates(*ca_text);
    if (authorities.empty()) return failed("no certificate in " + ca_file);
    X509_STORE* store = SSL_CTX_get_cert_store(context);
    for (const X509Pointer& authority : authorities) {
      // A certificate already in the store, say one listed twice in ca.pem, is not a failure.
      if (X509_STORE_add_cert(store, authority.get()) != 1 &&
          ERR_GET_REASON(ERR_peek_last_error()) != X509_R_CERT_ALREADY_IN_HASH_TABLE) {
        return failed("load " + ca_file + ": " + lastErrorText());
      }
    }
  }
  // OpenSSL's queue belongs to the thread, so leftovers from reading the PEM texts could be
  // mistaken for the error of a later call.
  ERR_clear_error();
  // Makes the handshake fail when the engine's certificate does not verify.
  impl->context.set_verify_mode(asio::ssl::verify_peer);
  return std::shared_ptr<const TlsClientConfig>(new TlsClientConfig(std::move(impl)));
}

// Owns the descriptor from the start: if the handshake fails, destroying the transport closes the
// socket, and the caller has nothing to clean up.
Attempt<std::unique_ptr<ByteTransport>> startTls(UniqueFd fd, const TlsClientConfig& config,
                                                 const std::string& server_name,
                                                 const Deadline& deadline) {
  auto transport = std::make_unique<TlsTransport>(config, std::move(fd));
  if (MaybeFault fault = transport->handshake(server_name, deadline)) return *fault;
  return std::unique_ptr<ByteTransport>(std::move(transport));
}

}  // namespace vornex::engine
