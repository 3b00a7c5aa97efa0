#include "src/engine/settings.hpp"

#include <unistd.h>

#include <cstdlib>

#include "src/access/accounts.hpp"
#include "src/engine/request_text.hpp"

namespace vornex::engine {
namespace {

std::string lookupNonEmpty(const EnvironmentLookup& lookup, std::string_view name) {
  std::optional<std::string> value = lookup(name);
  return value ? *value : std::string();
}

// Upper case first, then lower case; an empty value counts as unset.
std::string lookupEitherCase(const EnvironmentLookup& lookup, std::string_view upper,
                             std::string_view lower) {
  std::string value = lookupNonEmpty(lookup, upper);
  return value.empty() ? lookupNonEmpty(lookup, lower) : value;
}

Error unusableHost(std::string_view host, std::string_view problem) {
  return Error("unable to use docker host `" + std::string(host) + "`: " + std::string(problem),
               ErrorKind::bad_host);
}

std::optional<std::uint16_t> parsePort(std::string_view text) {
  if (text.empty() || text.size() > 5) return std::nullopt;
  unsigned value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  if (value == 0 || value > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(value);
}

}  // namespace

bool isApiVersion(std::string_view text) {
  bool digit_seen = false;
  for (char c : text) {
    if (c >= '0' && c <= '9') {
      digit_seen = true;
    } else if (c == '.' && digit_seen) {
      digit_seen = false;
    } else {
      return false;
    }
  }
  return digit_seen;
}

namespace {

Status parseTcpAddress(std::string_view address, Settings& settings) {
  std::size_t slash = address.find('/');
  std::string_view host_port = address.substr(0, slash);
  std::string_view prefix = slash == std::string_view::npos ? "" : address.substr(slash);
  while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);

  std::string_view host;
  std::string_view port;
  if (host_port.starts_with('[')) {
    std::size_t close = host_port.find(']');
    if (close == std::string_view::npos) return unusableHost(settings.host, "missing ']'");
    host = host_port.substr(1, close - 1);
    std::string_view rest = host_port.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return unusableHost(settings.host, "unexpected text after ']'");
      port = rest.substr(1);
    }
  } else {
    std::size_t colon = host_port.rfind(':');
    host = host_port.substr(0, colon);
    if (colon != std::string_view::npos) port = host_port.substr(colon + 1);
    if (host.find(':') != std::string_view::npos) {
      return unusableHost(settings.host, "an IPv6 address must be written in brackets");
    }
  }
  // No port: the engine's customary ones, 2376 for TLS and 2375 without.
  std::optional<std::uint16_t> port_number =
      port.empty() ? std::optional<std::uint16_t>(settings.usesTls() ? 2376 : 2375)
                   : parsePort(port);
  if (!port_number) return unusableHost(settings.host, "invalid port `" + std::string(port) + "`");
  settings.tcp_address_defaulted = host.empty() || port.empty();
  settings.tcp_host = host.empty() ? "127.0.0.1" : std::string(host);
  settings.tcp_port = *port_number;
  settings.path_prefix = std::string(prefix);
  return Status::success();
}

}  // namespace

std::string Settings::authority() const {
  if (kind == EndpointKind::unix_socket) return "docker";
  return hostPort(tcp_host, tcp_port);
}

std::string Settings::shownEndpoint() const {
  if (kind != EndpointKind::tcp || !tcp_address_defaulted) return host;
  return "tcp://" + hostPort(tcp_host, tcp_port) + path_prefix;
}

std::string Settings::apiPath(std::string_view path) const {
  std::string text = path_prefix;
  text += "/v";
  text += api_version;
  text += path;
  return text;
}

std::optional<std::string> callerHomeDirectory() {
  auto account = accounts::byUid(::getuid());
  if (!account || account->home.empty()) return std::nullopt;
  return account->home;
}

namespace {

// The endpoint's scheme and address; for tcp also its TLS files: the
// context's own when a context chose it, else DOCKER_CERT_PATH and
// DOCKER_TLS_VERIFY.
Status parseEndpoint(const EnvironmentLookup& lookup, const HomeDirectoryLookup& caller_home,
                     const std::optional<ContextEndpoint>& context, Settings& settings) {
  const std::string& host = settings.host;
  std::size_t separator = host.find("://");
  if (separator == std::string::npos) {
    return Error("unable to parse docker host `" + host + "`", ErrorKind::bad_host);
  }
  std::string_view scheme = std::string_view(host).substr(0, separator);
  std::string_view address = std::string_view(host).substr(separator + 3);
  if (scheme == "unix") {
    if (address.empty()) return unusableHost(host, "no socket path");
    if (address.size() > kMaxSocketPathBytes) {
      return unusableHost(
          host, "the socket path is longer than " + std::to_string(kMaxSocketPathBytes) + " bytes");
    }
    if (address.find('\0') != std::string_view::npos) {
      return unusableHost(host, "the socket path holds a NUL byte");
    }
    settings.kind = EndpointKind::unix_socket;
    settings.socket_path = std::string(address);
    return Status::success();
  }
  if (scheme != "tcp") {
    return unusableHost(
        host, "the scheme `" + std::string(scheme) + "` is not supported (use unix:// or tcp://)");
  }
  settings.kind = EndpointKind::tcp;
  settings.socket_path.clear();
  if (context) {
    // A context carries its own TLS files, as the client's does; the
    // variables describe the default endpoint, not this one.
    settings.cert_path = context->tls_directory;
  } else {
    settings.cert_path = lookupNonEmpty(lookup, "DOCKER_CERT_PATH");
    settings.tls_verify = !lookupNonEmpty(lookup, "DOCKER_TLS_VERIFY").empty();
  }
  // A user who asked for a verified connection never gets a plain one: the
  // certificates then come from where the ecosystem keeps them.
  if (settings.cert_path.empty() && settings.tls_verify) {
    // ~ as the shell and the ecosystem's clients read it, so the
    // certificates are found where the user's own tools put them.
    std::optional<std::string> home = tildeDirectory(lookup, caller_home);
    if (!home) {
      return Error(
          "unable to use TLS: DOCKER_TLS_VERIFY is set without DOCKER_CERT_PATH, HOME is "
          "not set and the caller's account has no home directory to take ~/.docker from",
          ErrorKind::tls_files);
    }
    settings.cert_path = *home + "/.docker";
    settings.cert_path_from_home = true;
  }
  if (Status parsed = parseTcpAddress(address, settings); !parsed) return parsed;
  settings.proxies.http_proxy = lookupEitherCase(lookup, "HTTP_PROXY", "http_proxy");
  settings.proxies.https_proxy = lookupEitherCase(lookup, "HTTPS_PROXY", "https_proxy");
  settings.proxies.no_proxy = lookupEitherCase(lookup, "NO_PROXY", "no_proxy");
  settings.proxies.all_proxy = lookupEitherCase(lookup, "ALL_PROXY", "all_proxy");
  return Status::success();
}

}  // namespace

Result<Settings> parseSettings(const EnvironmentLookup& lookup,
                               const HomeDirectoryLookup& caller_home, const ConfigFiles& files) {
  Settings settings;

  // DOCKER_HOST first, then the client's contexts, as the docker client
  // itself chooses: a user whose client reaches a remote engine must not
  // have the command run in a local container of the same name.
  std::optional<ContextEndpoint> context;
  settings.host = lookupNonEmpty(lookup, "DOCKER_HOST");
  if (settings.host.empty()) {
    Result<std::optional<ContextEndpoint>> chosen = chooseContext(lookup, caller_home, files);
    if (!chosen) return chosen.error();
    context = std::move(chosen.value());
    settings.host = context ? context->host : std::string(kDefaultHost);
  }
  if (Status endpoint = parseEndpoint(lookup, caller_home, context, settings); !endpoint) {
    if (!context) return endpoint.error();
    return Error("unable to use docker context `" + context->name + "` (" + context->chosen_by +
                     "): its endpoint in " + context->meta_path + ": " + endpoint.error().text(),
                 ErrorKind::settings);
  }
  if (context) settings.context_name = context->name;

  std::string version = lookupNonEmpty(lookup, "DOCKER_API_VERSION");
  if (version.starts_with('v')) version.erase(0, 1);
  if (version.empty()) version = kDefaultApiVersion;
  // The version goes into every path unescaped, so only a plain number passes.
  if (!isApiVersion(version)) {
    return Error("unable to use DOCKER_API_VERSION `" +
                     lookupNonEmpty(lookup, "DOCKER_API_VERSION") + "`: not a version number",
                 ErrorKind::settings);
  }
  settings.api_version = version;
  settings.api_version_given = !lookupNonEmpty(lookup, "DOCKER_API_VERSION").empty();
  return settings;
}

std::string agreedApiVersion(const Settings& settings,
                             const std::optional<std::string>& engine_version) {
  if (settings.api_version_given) return settings.api_version;
  if (!engine_version || !isApiVersion(*engine_version)) return std::string(kDefaultApiVersion);
  if (apiVersionBelow(*engine_version, kNewestTestedApiVersion)) return *engine_version;
  return std::string(kNewestTestedApiVersion);
}

}  // namespace vornex::engine
