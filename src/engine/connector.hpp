#pragma once
// Opens connections to the engine as the settings say: Unix socket or TCP,
// through a SOCKS5 proxy and/or an HTTP proxy, with TLS.  Every request and
// the attached connection open theirs here, so they share one route.

#include <memory>
#include <optional>
#include <string>

#include "src/base/result.hpp"
#include "src/engine/proxy.hpp"
#include "src/engine/settings.hpp"
#include "src/engine/tls.hpp"
#include "src/engine/transport.hpp"

namespace vornex::engine {

class Connector {
 public:
  // Loads the TLS material and checks the proxy settings once.
  static Result<std::shared_ptr<const Connector>> create(Settings settings);

  // Opens a connection; the whole attempt (dial, proxy handshakes, TLS) ends
  // at deadline.
  Result<std::unique_ptr<ByteTransport>> open(const Deadline& deadline) const;

  const Settings& settings() const { return settings_; }
  // The request target for a full API path ("/v1.41/info?x=y"): the path,
  // or an absolute URL when a plain request goes to an HTTP proxy.
  std::string requestTarget(const std::string& api_path) const;
  // The Proxy-Authorization value for a request sent to the HTTP proxy
  // itself (plain HTTP through a proxy given with credentials); a CONNECT
  // tunnel carries it in the CONNECT request instead.
  std::optional<std::string> proxyAuthorization() const;
  // A request target as a whole URL, for texts.
  std::string displayUrl(const std::string& target) const;

 private:
  Connector(Settings settings, std::shared_ptr<const TlsClientConfig> tls,
            std::optional<ProxyAddress> http_proxy, std::optional<ProxyAddress> socks_proxy);
  // One attempt; over TLS, *resumption_failed (if given) tells a handshake
  // that failed with a session offered.
  Result<std::unique_ptr<ByteTransport>> openOnce(const Deadline& deadline,
                                                  bool* resumption_failed) const;
  Result<UniqueFd> dialWithSocks(const std::string& host, std::uint16_t port,
                                 const Deadline& deadline) const;

  Settings settings_;
  std::shared_ptr<const TlsClientConfig> tls_;
  std::optional<ProxyAddress> http_proxy_;
  std::optional<ProxyAddress> socks_proxy_;
};

}  // namespace vornex::engine
