#include "src/engine/connector.hpp"

namespace vornex::engine {
namespace {

Error proxyFailure(const std::string& proxy, const Error& cause) {
  return Error(proxy + ": " + cause.text());
}

}  // namespace

Connector::Connector(Settings settings, std::shared_ptr<const TlsClientConfig> tls,
                     std::optional<ProxyAddress> http_proxy,
                     std::optional<ProxyAddress> socks_proxy)
    : settings_(std::move(settings)),
      tls_(std::move(tls)),
      http_proxy_(std::move(http_proxy)),
      socks_proxy_(std::move(socks_proxy)) {}

Result<std::shared_ptr<const Connector>> Connector::create(Settings settings) {
  std::shared_ptr<const TlsClientConfig> tls;
  if (settings.usesTls()) {
    Result<std::shared_ptr<const TlsClientConfig>> loaded = TlsClientConfig::load(settings);
    if (!loaded) return loaded.error();
    tls = std::move(loaded.value());
  }
  std::optional<ProxyAddress> http_proxy;
  std::optional<ProxyAddress> socks_proxy;
  // A Unix socket is never reached through a proxy.
  if (settings.kind == EndpointKind::tcp) {
    Result<std::optional<ProxyAddress>> chosen_http =
        chooseHttpProxy(settings.proxies, settings.usesTls(), settings.tcp_host, settings.tcp_port);
    if (!chosen_http) return chosen_http.error();
    http_proxy = std::move(chosen_http.value());
    // The SOCKS proxy carries the connection to whatever we dial: the HTTP
    // proxy when there is one, else the engine; NO_PROXY is checked for that.
    const std::string& dial_host = http_proxy ? http_proxy->host : settings.tcp_host;
    std::uint16_t dial_port = http_proxy ? http_proxy->port : settings.tcp_port;
    Result<std::optional<ProxyAddress>> chosen_socks =
        chooseSocksProxy(settings.proxies, dial_host, dial_port);
    if (!chosen_socks) return chosen_socks.error();
    socks_proxy = std::move(chosen_socks.value());
  }
  return std::shared_ptr<const Connector>(new Connector(
      std::move(settings), std::move(tls), std::move(http_proxy), std::move(socks_proxy)));
}

Result<UniqueFd> Connector::dialWithSocks(const std::string& host, std::uint16_t port,
                                          const Deadline& deadline) const {
  if (!socks_proxy_) return dialTcp(host, port, deadline, settings_.keep_alive_period);
  Result<UniqueFd> fd =
      dialTcp(socks_proxy_->host, socks_proxy_->port, deadline, settings_.keep_alive_period);
  // The proxy failed, not the engine: named as such, never as an engine that
  // cannot be reached.
  if (!fd) return proxyFailure("socks connect tcp " + socks_proxy_->shownUrl(), fd.error());
  SocketTransport connection(std::move(fd.value()), "tcp " + socks_proxy_->hostPort());
  if (Status status = connection.boundWaits(deadline); !status) return status.error();
  if (Status status = openSocks5Tunnel(connection, *socks_proxy_, host, port); !status)
    return status.error();
  if (Status status = connection.boundWaits(Deadline::none()); !status) return status.error();
  return connection.releaseFd();
}

Result<std::unique_ptr<ByteTransport>> Connector::open(const Deadline& deadline) const {
  bool resumption_failed = false;
  Result<std::unique_ptr<ByteTransport>> opened = openOnce(deadline, &resumption_failed);
  // A server may end a handshake that offers a session it cannot take
  // rather than go on with a full one; the session is forgotten by then, and
  // a new connection makes the full handshake.  Its result is the one seen.
  if (!opened && resumption_failed) return openOnce(deadline, nullptr);
  return opened;
}

Result<std::unique_ptr<ByteTransport>> Connector::openOnce(const Deadline& deadline,
                                                           bool* resumption_failed) const {
  UniqueFd fd;
  std::string description;
  if (settings_.kind == EndpointKind::unix_socket) {
    Result<UniqueFd> dialed = dialUnix(settings_.socket_path, deadline);
    if (!dialed) return dialed.error();
    fd = std::move(dialed.value());
    description = "unix " + settings_.socket_path;
  } else if (http_proxy_) {
    Result<UniqueFd> dialed = dialWithSocks(http_proxy_->host, http_proxy_->port, deadline);
    if (!dialed) return proxyFailure("proxyconnect tcp " + http_proxy_->shownUrl(), dialed.error());
    fd = std::move(dialed.value());
    description = "tcp " + http_proxy_->hostPort();
    if (settings_.usesTls()) {
      SocketTransport tunnel(std::move(fd), description);
      if (Status status = tunnel.boundWaits(deadline); !status) return status.error();
      if (Status status = openHttpTunnel(tunnel, *http_proxy_, settings_.authority()); !status) {
        return status.error();
      }
      if (Status status = tunnel.boundWaits(Deadline::none()); !status) return status.error();
      fd = tunnel.releaseFd();
    }
  } else {
    Result<UniqueFd> dialed = dialWithSocks(settings_.tcp_host, settings_.tcp_port, deadline);
    if (!dialed) return dialed.error();
    fd = std::move(dialed.value());
    description = "tcp " + settings_.authority();
  }

  if (tls_) {
    // A Unix socket has no name to check the certificate against.
    std::string server_name =
        settings_.kind == EndpointKind::tcp ? settings_.tcp_host : std::string();
    Result<std::unique_ptr<ByteTransport>> secured =
        startTls(std::move(fd), *tls_, server_name, deadline, resumption_failed);
    if (!secured) return secured.error();
    return std::move(secured.value());
  }
  return std::unique_ptr<ByteTransport>(
      std::make_unique<SocketTransport>(std::move(fd), description));
}

std::string Connector::requestTarget(const std::string& api_path) const {
  // A plain request through an HTTP proxy names the whole URL; through a
  // CONNECT tunnel the engine gets the path as usual.
  if (!http_proxy_ || settings_.usesTls()) return api_path;
  return (settings_.usesTls() ? "https://" : "http://") + settings_.authority() + api_path;
}

std::optional<std::string> Connector::proxyAuthorization() const {
  if (!http_proxy_ || settings_.usesTls() || !http_proxy_->hasCredentials()) return std::nullopt;
  return basicAuthorization(*http_proxy_);
}

std::string Connector::displayUrl(const std::string& target) const {
  if (!target.starts_with('/')) return target;  // already absolute
  return (settings_.usesTls() ? "https://" : "http://") + settings_.authority() + target;
}

}  // namespace vornex::engine
