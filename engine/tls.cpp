#include "engine/tls.hpp"

#include <arpa/inet.h>
#include <openssl/err.h>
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

class TlsTransport final : public ByteTransport {
 public:
  TlsTransport(const TlsClientConfig& config, UniqueFd fd)
      : work_(asio::make_work_guard(io_)), stream_(io_, config.impl().context), fd_(fd.get()) {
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

  ~TlsTransport() override {
    ::shutdown(fd_, SHUT_RDWR);
    work_.reset();
    worker_.join();
  }

  MaybeFault handshake(const std::string& server_name, const Deadline& deadline) {
    SSL* session = stream_.native_handle();
    if (!server_name.empty()) {
      X509_VERIFY_PARAM* param = SSL_get0_param(session);
      if (isIpAddress(server_name)) {
        X509_VERIFY_PARAM_set1_ip_asc(param, server_name.c_str());
      } else {
        X509_VERIFY_PARAM_set1_host(param, server_name.c_str(), 0);
        SSL_set_tlsext_host_name(session, server_name.c_str());
      }
    }
    bool timed_out = false;
    asio::steady_timer timer(io_);
    std::promise<boost::system::error_code> done;
    asio::post(io_, [&] {
      if (std::optional<std::chrono::milliseconds> left = deadline.remaining()) {
        timer.expires_after(*left);
        timer.async_wait([&](boost::system::error_code error) {
          if (error) return;
          timed_out = true;
          boost::system::error_code ignored;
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
      return std::size_t{0};
    }
    if (error) return faultFrom(error, "read");
    return count;
  }

  MaybeFault writeAll(std::string_view bytes) override {
    std::promise<boost::system::error_code> done;
    asio::post(io_, [&] {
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

  void close() override { ::shutdown(fd_, SHUT_RDWR); }

  bool idleAndOpen() override {
    return socketQuiet(fd_) && SSL_pending(stream_.native_handle()) == 0;
  }

 private:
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

  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::ssl::stream<asio::generic::stream_protocol::socket> stream_;
  int fd_;  // owned by stream_; kept for shutdown from any thread
  std::thread worker_;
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
