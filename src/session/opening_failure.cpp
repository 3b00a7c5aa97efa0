#include "src/session/opening_failure.hpp"

namespace vornex::session {

std::string openingFailure(const Error& error) {
  switch (error.kind()) {
    case ErrorKind::settings:
      // The error names the setting or file and what is wrong with it.
      return "The engine to use cannot be chosen: correct the setting, context or file the error "
             "names; the launcher never falls back to another engine";
    case ErrorKind::bad_host:
      return "The engine's address cannot be used: DOCKER_HOST (or the context's endpoint) "
             "must be unix:///path/to/socket or tcp://host[:port]; unset DOCKER_HOST to use "
             "the local engine";
    case ErrorKind::permission_denied:
      return "The engine's socket refuses you. Membership of the docker group takes effect at "
             "the next login: log in again, or run `newgrp docker` in this shell";
    case ErrorKind::tls_module:
      return "TLS cannot be used: the launcher's TLS module (vornex-tls.so) is missing or "
             "damaged; reinstall vornex";
    case ErrorKind::tls_files:
      return "The TLS certificates cannot be used: cert.pem, key.pem and (with "
             "DOCKER_TLS_VERIFY) ca.pem must be readable PEM files in the folder named";
    case ErrorKind::tls_stalled:
      return "The engine's TLS handshake did not finish: check that DOCKER_HOST names the "
             "engine's TLS port and that nothing between here and the engine holds the "
             "connection";
    case ErrorKind::tls_refused:
      return "The engine's TLS certificate is refused (the error says why): check the name or "
             "address in DOCKER_HOST against the certificate, and ca.pem";
    case ErrorKind::certificate_rejected:
      return "The engine refuses the client certificate: use the cert.pem and key.pem made "
             "for this engine (DOCKER_CERT_PATH)";
    default:
      // No socket, nothing listening, the connection refused or cut, an
      // error answer: the engine is not there to be used.
      return kEngineNotFound;
  }
}

}  // namespace vornex::session
