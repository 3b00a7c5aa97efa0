#include "src/engine/proxy.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>

#include "src/engine/http.hpp"
#include "src/engine/request_text.hpp"

namespace vornex::engine {
namespace {

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

std::string lowerCase(std::string_view text) {
  std::string out(text);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percentDecode(std::string_view text) {
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
        hexValue(text[i + 2]) >= 0) {
      out += static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2]));
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// An address in binary form, 4 or 16 bytes; family 0 when text is no address.
struct BinaryAddress {
  int family = 0;
  std::array<unsigned char, 16> bytes{};
};

BinaryAddress parseAddress(std::string_view text) {
  BinaryAddress address;
  std::string copy(text);
  if (::inet_pton(AF_INET, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET;
  } else if (::inet_pton(AF_INET6, copy.c_str(), address.bytes.data()) == 1) {
    address.family = AF_INET6;
  }
  return address;
}

bool inRange(const BinaryAddress& address, const BinaryAddress& network, unsigned prefix_bits) {
  if (address.family != network.family) return false;
  unsigned total_bits = address.family == AF_INET ? 32 : 128;
  if (prefix_bits > total_bits) return false;
  for (unsigned bit = 0; bit < prefix_bits; ++bit) {
    unsigned mask = 0x80u >> (bit % 8);
    if ((address.bytes[bit / 8] & mask) != (network.bytes[bit / 8] & mask)) return false;
  }
  return true;
}

bool isLoopback(std::string_view host) {
  if (equalsIgnoringCase(host, "localhost")) return true;
  BinaryAddress address = parseAddress(host);
  if (address.family == AF_INET) return address.bytes[0] == 127;
  if (address.family == AF_INET6) {
    static constexpr std::array<unsigned char, 16> kLoopback{0, 0, 0, 0, 0, 0, 0, 0,
                                                             0, 0, 0, 0, 0, 0, 0, 1};
    return address.bytes == kLoopback;
  }
  return false;
}

// Where the text after "scheme://" begins, 0 without a scheme.  Only a real
// scheme counts (a letter, then letters, digits, "+", "-", "."), so a "://"
// inside a password never passes for one.
std::size_t afterScheme(std::string_view text) {
  std::size_t separator = text.find("://");
  if (separator == std::string_view::npos || separator == 0) return 0;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!letter(text[0])) return 0;
  for (char c : text.substr(0, separator)) {
    if (!letter(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return 0;
  }
  return separator + 3;
}

Status readExactly(SocketTransport& connection, char* buffer, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    Result<std::size_t> count = connection.readSome(buffer + done, size - done);
    if (!count) return count.error();
    if (count.value() == 0) return Error("unexpected end of stream");
    done += count.value();
  }
  return Status::success();
}

}  // namespace

std::string ProxyAddress::hostPort() const {
  return engine::hostPort(host, port);
}

std::string ProxyAddress::shownUrl() const {
  std::string text = scheme + "://";
  if (hasCredentials()) text += username + (password.empty() ? "@" : ":xxxxx@");
  return text + hostPort();
}

std::string redactProxyUrl(std::string_view text) {
  std::size_t start = afterScheme(text);
  std::size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  std::size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "xxxxx" + std::string(text.substr(at));
}

Result<ProxyAddress> parseProxyUrl(std::string_view text, std::string_view default_scheme) {
  auto invalid = [&](std::string_view problem) {
    return Error("invalid proxy address `" + redactProxyUrl(text) + "`: " + std::string(problem));
  };
  ProxyAddress proxy;
  std::string_view rest = text;
  if (std::size_t start = afterScheme(text); start == 0) {
    proxy.scheme = std::string(default_scheme);
  } else {
    proxy.scheme = lowerCase(rest.substr(0, start - 3));
    rest.remove_prefix(start);
  }
  std::uint16_t default_port = 0;
  if (proxy.scheme == "http") {
    default_port = 80;
  } else if (proxy.scheme == "socks5" || proxy.scheme == "socks5h") {
    default_port = 1080;
  } else {
    return invalid("the scheme `" + proxy.scheme + "` is not supported");
  }
  // The user information ends at the last "@", even when a password holds a
  // "/" that should have been written %2F: the same split as the redaction,
  // so no part of a password can turn up as a host or port in a text.
  if (std::size_t at = rest.rfind('@'); at != std::string_view::npos) {
    std::string_view user_info = rest.substr(0, at);
    rest.remove_prefix(at + 1);
    std::size_t colon = user_info.find(':');
    proxy.username = percentDecode(user_info.substr(0, colon));
    if (colon != std::string_view::npos)
      proxy.password = percentDecode(user_info.substr(colon + 1));
  }
  rest = rest.substr(0, rest.find('/'));
  std::string_view port;
  if (rest.starts_with('[')) {
    std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return invalid("missing ']'");
    proxy.host = std::string(rest.substr(1, close - 1));
    if (rest.size() > close + 1) {
      if (rest[close + 1] != ':') return invalid("unexpected text after ']'");
      port = rest.substr(close + 2);
    }
  } else {
    std::size_t colon = rest.rfind(':');
    proxy.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) port = rest.substr(colon + 1);
  }
  if (proxy.host.empty()) return invalid("no host");
  if (port.empty()) {
    proxy.port = default_port;
  } else {
    unsigned value = 0;
    for (char c : port) {
      if (c < '0' || c > '9' || value > 65535) return invalid("invalid port");
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return invalid("invalid port");
    proxy.port = static_cast<std::uint16_t>(value);
  }
  return proxy;
}

bool noProxyExempts(std::string_view no_proxy, std::string_view host, std::uint16_t port) {
  std::string name = lowerCase(host);
  BinaryAddress address = parseAddress(name);
  while (!no_proxy.empty()) {
    std::size_t comma = no_proxy.find(',');
    std::string entry = lowerCase(trim(no_proxy.substr(0, comma)));
    no_proxy.remove_prefix(comma == std::string_view::npos ? no_proxy.size() : comma + 1);
    if (entry.empty()) continue;
    if (entry == "*") return true;

    if (std::size_t slash = entry.find('/'); slash != std::string::npos) {
      BinaryAddress network = parseAddress(entry.substr(0, slash));
      const char* bits = entry.c_str() + slash + 1;
      if (network.family != 0 && *bits != '\0' &&
          std::strspn(bits, "0123456789") == std::strlen(bits) &&
          inRange(address, network, static_cast<unsigned>(std::atoi(bits)))) {
        return true;
      }
      continue;
    }

    // An optional ":port"; a bare IPv6 address holds colons of its own.
    std::string entry_host = entry;
    std::string entry_port;
    if (entry.starts_with('[')) {
      std::size_t close = entry.find(']');
      entry_host = entry.substr(1, close == std::string::npos ? std::string::npos : close - 1);
      if (close != std::string::npos && entry.size() > close + 2 && entry[close + 1] == ':') {
        entry_port = entry.substr(close + 2);
      }
    } else if (parseAddress(entry).family == 0) {
      if (std::size_t colon = entry.rfind(':'); colon != std::string::npos) {
        entry_host = entry.substr(0, colon);
        entry_port = entry.substr(colon + 1);
      }
    }
    if (!entry_port.empty() && entry_port != std::to_string(port)) continue;

    BinaryAddress entry_address = parseAddress(entry_host);
    if (entry_address.family != 0) {
      if (address.family == entry_address.family && address.bytes == entry_address.bytes) {
        return true;
      }
      continue;
    }
    // A bare name covers itself and its subdomains; one written ".name" or
    // "*.name" its subdomains only, as the ecosystem's tools read it.
    if (entry_host.starts_with("*.")) {
      entry_host.erase(0, 1);
    } else if (!entry_host.starts_with('.')) {
      if (name == entry_host) return true;
      entry_host.insert(0, 1, '.');
    }
    if (entry_host.size() > 1 && name.size() > entry_host.size() && name.ends_with(entry_host)) {
      return true;
    }
  }
  return false;
}

Result<std::optional<ProxyAddress>> chooseHttpProxy(const ProxyVariables& variables, bool tls,
                                                    std::string_view host, std::uint16_t port) {
  const std::string& text = tls ? variables.https_proxy : variables.http_proxy;
  if (text.empty() || isLoopback(host) || noProxyExempts(variables.no_proxy, host, port)) {
    return std::optional<ProxyAddress>();
  }
  Result<ProxyAddress> proxy = parseProxyUrl(text, "http");
  if (!proxy) return proxy.error();
  if (proxy->scheme != "http") {
    return Error("invalid proxy address `" + redactProxyUrl(text) +
                 "`: only http:// proxies carry requests");
  }
  return std::optional<ProxyAddress>(std::move(proxy.value()));
}

Result<std::optional<ProxyAddress>> chooseSocksProxy(const ProxyVariables& variables,
                                                     std::string_view host, std::uint16_t port) {
  if (variables.all_proxy.empty() || isLoopback(host) ||
      noProxyExempts(variables.no_proxy, host, port)) {
    return std::optional<ProxyAddress>();
  }
  Result<ProxyAddress> proxy = parseProxyUrl(variables.all_proxy, "socks5");
  if (!proxy) return proxy.error();
  if (proxy->scheme != "socks5" && proxy->scheme != "socks5h") {
    return Error("invalid proxy address `" + redactProxyUrl(variables.all_proxy) +
                 "`: only socks5:// proxies carry connections");
  }
  // The user name and password sub-negotiation has one length byte for each.
  if (proxy->username.size() > 255 || proxy->password.size() > 255) {
    return Error("invalid proxy address `" + redactProxyUrl(variables.all_proxy) +
                 "`: a SOCKS5 user name or password is longer than 255 bytes");
  }
  return std::optional<ProxyAddress>(std::move(proxy.value()));
}

std::string basicAuthorization(const ProxyAddress& proxy) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string plain = proxy.username + ":" + proxy.password;
  std::string out = "Basic ";
  for (std::size_t i = 0; i < plain.size(); i += 3) {
    unsigned chunk = static_cast<unsigned char>(plain[i]) << 16;
    if (i + 1 < plain.size()) chunk |= static_cast<unsigned char>(plain[i + 1]) << 8;
    if (i + 2 < plain.size()) chunk |= static_cast<unsigned char>(plain[i + 2]);
    out += kAlphabet[(chunk >> 18) & 63];
    out += kAlphabet[(chunk >> 12) & 63];
    out += i + 1 < plain.size() ? kAlphabet[(chunk >> 6) & 63] : '=';
    out += i + 2 < plain.size() ? kAlphabet[chunk & 63] : '=';
  }
  return out;
}

std::string httpConnectRequest(std::string_view target_host_port, const ProxyAddress& proxy) {
  std::string request = "CONNECT ";
  request += target_host_port;
  request += " HTTP/1.1\r\nHost: ";
  request += target_host_port;
  request += "\r\n";
  if (proxy.hasCredentials()) {
    request += "Proxy-Authorization: " + basicAuthorization(proxy) + "\r\n";
  }
  request += "\r\n";
  return request;
}

std::string socks5Greeting(bool with_password) {
  // Version 5, then the offered methods: 0 (none) and 2 (user name and password).
  return with_password ? std::string("\x05\x02\x00\x02", 4) : std::string("\x05\x01\x00", 3);
}

std::string socks5PasswordRequest(const ProxyAddress& proxy) {
  std::string request = "\x01";
  request += static_cast<char>(proxy.username.size());
  request += proxy.username;
  request += static_cast<char>(proxy.password.size());
  request += proxy.password;
  return request;
}

std::string socks5ConnectRequest(std::string_view host, std::uint16_t port) {
  std::string request("\x05\x01\x00", 3);
  BinaryAddress address = parseAddress(host);
  if (address.family == AF_INET) {
    request += '\x01';
    request.append(reinterpret_cast<const char*>(address.bytes.data()), 4);
  } else if (address.family == AF_INET6) {
    request += '\x04';
    request.append(reinterpret_cast<const char*>(address.bytes.data()), 16);
  } else {
    request += '\x03';
    request += static_cast<char>(std::min<std::size_t>(host.size(), 255));
    request += host.substr(0, 255);
  }
  request += static_cast<char>(port >> 8);
  request += static_cast<char>(port & 0xFF);
  return request;
}

std::string socks5ReplyText(std::uint8_t code) {
  switch (code) {
    case 0x00:
      return "succeeded";
    case 0x01:
      return "general SOCKS server failure";
    case 0x02:
      return "connection not allowed by ruleset";
    case 0x03:
      return "network unreachable";
    case 0x04:
      return "host unreachable";
    case 0x05:
      return "connection refused";
    case 0x06:
      return "TTL expired";
    case 0x07:
      return "command not supported";
    case 0x08:
      return "address type not supported";
    default:
      return "unknown reply code " + std::to_string(code);
  }
}

Status openSocks5Tunnel(SocketTransport& connection, const ProxyAddress& proxy,
                        const std::string& host, std::uint16_t port) {
  std::string prefix = "socks connect tcp " + proxy.hostPort() + "->" + hostPort(host, port) + ": ";
  auto failed = [&](std::string_view problem) { return Error(prefix + std::string(problem)); };
  if (Status status = connection.writeAll(socks5Greeting(proxy.hasCredentials())); !status) {
    return failed(status.error().text());
  }
  char choice[2];
  if (Status status = readExactly(connection, choice, 2); !status)
    return failed(status.error().text());
  if (choice[0] != 0x05) return failed("the proxy does not speak SOCKS5");
  if (static_cast<unsigned char>(choice[1]) == 0x02 && proxy.hasCredentials()) {
    if (Status status = connection.writeAll(socks5PasswordRequest(proxy)); !status) {
      return failed(status.error().text());
    }
    char verdict[2];
    if (Status status = readExactly(connection, verdict, 2); !status)
      return failed(status.error().text());
    if (verdict[1] != 0x00) return failed("the proxy refused the user name and password");
  } else if (choice[1] != 0x00) {
    return failed("the proxy accepts none of the offered authentication methods");
  }

  if (Status status = connection.writeAll(socks5ConnectRequest(host, port)); !status) {
    return failed(status.error().text());
  }
  char reply[4];
  if (Status status = readExactly(connection, reply, 4); !status)
    return failed(status.error().text());
  if (reply[0] != 0x05) return failed("the proxy does not speak SOCKS5");
  if (reply[1] != 0x00) return failed(socks5ReplyText(static_cast<std::uint8_t>(reply[1])));
  // The bound address that follows is of no use here, but must be read off.
  std::size_t address_bytes = 0;
  switch (reply[3]) {
    case 0x01:
      address_bytes = 4;
      break;
    case 0x04:
      address_bytes = 16;
      break;
    case 0x03: {
      char length;
      if (Status status = readExactly(connection, &length, 1); !status)
        return failed(status.error().text());
      address_bytes = static_cast<unsigned char>(length);
      break;
    }
    default:
      return failed("the proxy answered with an unknown address type");
  }
  std::string rest(address_bytes + 2, '\0');
  if (Status status = readExactly(connection, rest.data(), rest.size()); !status) {
    return failed(status.error().text());
  }
  return Status::success();
}

Status openHttpTunnel(SocketTransport& connection, const ProxyAddress& proxy,
                      const std::string& target_host_port) {
  std::string prefix = "proxyconnect tcp " + proxy.hostPort() + "->" + target_host_port + ": ";
  if (Status status = connection.writeAll(httpConnectRequest(target_host_port, proxy)); !status) {
    return Error(prefix + status.error().text());
  }
  std::string leftover;
  Result<ResponseHead> head = readResponseHead(connection, leftover);
  if (!head) return Error(prefix + head.error().text());
  if (head->status < 200 || head->status > 299) {
    return Error(prefix + "the proxy answered " + head->statusText());
  }
  // The client speaks first in every protocol we tunnel, so nothing may follow.
  if (!leftover.empty()) return Error(prefix + "unexpected bytes after the answer");
  return Status::success();
}

}  // namespace vornex::engine
