#pragma once
// Proxies: the choice for a tcp endpoint, and the two proxy protocols whole
// (an HTTP CONNECT tunnel and a SOCKS5 handshake), their messages pure so a
// table can test them.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/engine/settings.hpp"
#include "src/engine/transport.hpp"

namespace vornex::engine {

struct ProxyAddress {
  std::string scheme;  // "http", or "socks5" / "socks5h"
  std::string host;    // without brackets
  std::uint16_t port = 0;
  std::string username;
  std::string password;

  bool hasCredentials() const { return !username.empty() || !password.empty(); }
  std::string hostPort() const;  // host:port, an IPv6 host in brackets
  // The proxy as texts name it: scheme://user:xxxxx@host:port, the password
  // hidden.
  std::string shownUrl() const;
};

// The proxies for one engine address: the HTTP proxy that requests are sent
// to (HTTP_PROXY, or HTTPS_PROXY with TLS), and the SOCKS5 proxy that the
// connection itself goes through (ALL_PROXY).
struct ProxyRoute {
  std::optional<ProxyAddress> http_proxy;
  std::optional<ProxyAddress> socks_proxy;
};

// The proxy URL as texts show it: a password replaced by "xxxxx"
// ("http://alice:xxxxx@proxy:3128"); the user name is kept.
std::string redactProxyUrl(std::string_view text);

// Parses a proxy URL; without "://" it is taken as default_scheme://text.
// User name and password are percent-decoded.  Error texts show the URL
// redacted.
Result<ProxyAddress> parseProxyUrl(std::string_view text, std::string_view default_scheme);

// Whether NO_PROXY exempts host:port.  Entries are separated by commas: "*",
// a domain (also matching its subdomains; written with a leading "." or "*."
// only its subdomains),
// an IP address, a CIDR range, each optionally with ":port".
bool noProxyExempts(std::string_view no_proxy, std::string_view host, std::uint16_t port);

// The HTTP proxy for a request to host:port.  Never one for localhost or a
// loopback address: an engine on this machine is not reached through a proxy.
Result<std::optional<ProxyAddress>> chooseHttpProxy(const ProxyVariables& variables, bool tls,
                                                    std::string_view host, std::uint16_t port);

// The SOCKS5 proxy for a connection to host:port, unless NO_PROXY exempts it
// or host is localhost or a loopback address.
Result<std::optional<ProxyAddress>> chooseSocksProxy(const ProxyVariables& variables,
                                                     std::string_view host, std::uint16_t port);

// "CONNECT host:port HTTP/1.1" with its Host and, with credentials, a
// Proxy-Authorization field.
std::string httpConnectRequest(std::string_view target_host_port, const ProxyAddress& proxy);

// "Basic <base64(user:password)>".
std::string basicAuthorization(const ProxyAddress& proxy);

// SOCKS5 (RFC 1928, RFC 1929) messages.
std::string socks5Greeting(bool with_password);
// User name and password of at most 255 bytes each (chooseSocksProxy
// refuses longer ones).
std::string socks5PasswordRequest(const ProxyAddress& proxy);
// Sends names as names, so the proxy resolves them.
std::string socks5ConnectRequest(std::string_view host, std::uint16_t port);
// The text for a reply code of the CONNECT reply.
std::string socks5ReplyText(std::uint8_t code);

// Asks the SOCKS5 proxy at the other end of connection to connect to host:port.
Status openSocks5Tunnel(SocketTransport& connection, const ProxyAddress& proxy,
                        const std::string& host, std::uint16_t port);

// Asks the HTTP proxy at the other end of connection for a CONNECT tunnel to
// target_host_port; any status but 2xx fails.
Status openHttpTunnel(SocketTransport& connection, const ProxyAddress& proxy,
                      const std::string& target_host_port);

}  // namespace vornex::engine
