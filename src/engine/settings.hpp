#pragma once
// The engine connection settings: read once from the environment, then only
// read.  Parsing is pure so every rule can be tested without setenv.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/engine/contexts.hpp"
#include "src/opts/env.hpp"

namespace vornex::engine {

inline constexpr std::string_view kDefaultHost = "unix:///var/run/docker.sock";
// The version used when DOCKER_API_VERSION is unset and the engine does not
// say which it speaks.
inline constexpr std::string_view kDefaultApiVersion = "1.41";
// The newest API this launcher has been tested against (Engine 28.5); a newer
// engine is spoken to at this version, which it still accepts.
inline constexpr std::string_view kNewestTestedApiVersion = "1.51";
inline constexpr std::size_t kMaxSocketPathBytes = 108;

enum class EndpointKind { unix_socket, tcp };

// The proxy variables, each taken from its upper-case name, or else from its
// lower-case one.  Only filled for a tcp endpoint.
struct ProxyVariables {
  std::string http_proxy;
  std::string https_proxy;
  std::string no_proxy;
  std::string all_proxy;
};

struct Settings {
  std::string host{kDefaultHost};  // the endpoint as the user gave it
  EndpointKind kind = EndpointKind::unix_socket;
  std::string socket_path = "/var/run/docker.sock";
  std::string tcp_host;  // a name or an address, without brackets
  std::uint16_t tcp_port = 0;
  std::string path_prefix;  // tcp only: "" or "/prefix", never ending in "/"
  std::string api_version{kDefaultApiVersion};
  bool api_version_given = false;  // DOCKER_API_VERSION set: never changed
  // tcp only; non-empty: HTTPS with cert.pem and key.pem from here.  A Unix
  // socket never carries TLS, whatever the variables say.
  std::string cert_path;
  // DOCKER_TLS_VERIFY is set (tcp only): ca.pem is required beside cert.pem
  // and key.pem, and no other authority is ever trusted.
  bool tls_verify = false;
  // DOCKER_TLS_VERIFY asked for TLS without DOCKER_CERT_PATH, so cert_path is
  // ~/.docker.
  bool cert_path_from_home = false;
  // The docker context whose endpoint this is (its TLS files, when it keeps
  // any, are cert_path); "" for DOCKER_HOST and the default endpoint.
  std::string context_name;
  // DOCKER_HOST left out the tcp host or port, so texts name the ones tried.
  bool tcp_address_defaulted = false;
  ProxyVariables proxies;
  // A connection attempt (dial, proxy handshakes, TLS) as a whole.
  std::chrono::milliseconds connect_timeout{32000};
  // A handshake that offers an earlier TLS session waits this long at most
  // for each answer of the engine; then the session is dropped and a full
  // handshake made on a new connection (an engine may stall on a session it
  // cannot take).
  std::chrono::milliseconds resumed_handshake_step{2000};
  // The engine's answer to the exec start request (the stream that follows
  // has no limit).
  std::chrono::milliseconds start_answer_timeout{32000};
  std::chrono::seconds keep_alive_period{30};

  bool usesTls() const { return !cert_path.empty(); }
  // The Host field: "docker" over a Unix socket, else host:port.
  std::string authority() const;
  // The endpoint as texts name it: DOCKER_HOST as given, with the tcp host
  // and port that are tried filled in where it left them out.
  std::string shownEndpoint() const;
  // prefix + "/v<version>" + path; path starts with "/".
  std::string apiPath(std::string_view path) const;
};

// The version to speak once the engine's ping answered with engine_version
// (its Api-Version field, nullopt when absent): the one given in the
// environment unchanged; else the lower of the engine's and the newest tested
// one; else, when the field is missing or no version number, the default.
std::string agreedApiVersion(const Settings& settings,
                             const std::optional<std::string>& engine_version);

// Whether text is a version number: dot-separated decimal numbers ("1.41").
bool isApiVersion(std::string_view text);

using opts::EnvironmentLookup;

// The home directory in the account database's entry for the real user ID.
std::optional<std::string> callerHomeDirectory();

// Reads DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH, DOCKER_TLS_VERIFY
// and the proxy variables; with DOCKER_HOST unset, the endpoint is the docker
// context that DOCKER_CONTEXT or the client's config.json names (see
// contexts.hpp), with that context's own TLS files, and DOCKER_CERT_PATH and
// DOCKER_TLS_VERIFY only apply to DOCKER_HOST and the default endpoint.
// Fails with a text that names the unusable setting.  For DOCKER_TLS_VERIFY
// without DOCKER_CERT_PATH on a tcp endpoint the certificates are in
// ~/.docker, ~ taken as the shell takes it: HOME, and caller_home (asked
// only then) when HOME is unset or empty.
Result<Settings> parseSettings(const EnvironmentLookup& lookup,
                               const HomeDirectoryLookup& caller_home = callerHomeDirectory,
                               const ConfigFiles& files = systemConfigFiles());
using opts::processEnvironment;

}  // namespace vornex::engine
