#pragma once
// TLS to the engine (TLS 1.2 or later) over an already connected socket.
// The engine's certificate is always verified, against ca.pem alone when
// there is one (else the system roots; with DOCKER_TLS_VERIFY ca.pem is
// required), and the host we dialed against its
// subject alternative names: the engine runs commands as any user, so an
// unchecked peer would be handed that power.

#include <memory>
#include <string>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"
#include "src/engine/settings.hpp"
#include "src/engine/transport.hpp"

namespace vornex::engine {

// The client certificate and trust settings; loaded once, shared by every
// connection (safe to use from several threads).
class TlsClientConfig {
 public:
  // cert.pem and key.pem of settings.cert_path are required; ca.pem, when
  // there, is the only trusted authority (the system roots are trusted only
  // without it); it is required with settings.tls_verify.  Errors name the
  // file and the cause.
  static Result<std::shared_ptr<const TlsClientConfig>> load(const Settings& settings);
  ~TlsClientConfig();

  struct Impl;
  const Impl& impl() const { return *impl_; }

 private:
  explicit TlsClientConfig(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// Runs the TLS handshake on fd within deadline and returns the encrypted
// transport.  server_name is checked against the certificate's subject
// alternative names, never its Common Name (a name or an IP address); empty skips the name check (a
// Unix socket has no name).  A handshake that the engine ends because of our certificate is a
// certificate_rejected error.  The newest session the engine gave this
// configuration is offered for resumption, and each answer to such a
// handshake is waited for settings.resumed_handshake_step at most; when it
// fails in any way before deadline (an alert, a reset, an end, that wait),
// *resumption_failed (if given) is set and the session forgotten: a new
// connection makes a full handshake.
Result<std::unique_ptr<ByteTransport>> startTls(UniqueFd fd, const TlsClientConfig& config,
                                                const std::string& server_name,
                                                const Deadline& deadline,
                                                bool* resumption_failed = nullptr);

}  // namespace vornex::engine
