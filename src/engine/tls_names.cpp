#include "src/engine/tls_names.hpp"

#include <arpa/inet.h>

#include <algorithm>
#include <array>
#include <cctype>

namespace vornex::engine {
namespace {

bool equalNoCase(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

// The IPv4 address inside an IPv4-mapped IPv6 address (::ffff:a.b.c.d).
std::optional<std::string> mappedIpv4(std::string_view host) {
  std::array<unsigned char, 16> bytes{};
  if (::inet_pton(AF_INET6, std::string(host).c_str(), bytes.data()) != 1) return std::nullopt;
  for (std::size_t i = 0; i < 10; ++i) {
    if (bytes[i] != 0) return std::nullopt;
  }
  if (bytes[10] != 0xff || bytes[11] != 0xff) return std::nullopt;
  char text[INET_ADDRSTRLEN];
  if (::inet_ntop(AF_INET, bytes.data() + 12, text, sizeof text) == nullptr) return std::nullopt;
  return std::string(text);
}

}  // namespace

std::optional<std::string> nameRefusalReason(std::string_view host,
                                             const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_names) {
  if (std::optional<std::string> v4 = mappedIpv4(host)) {
    if (std::find(ip_names.begin(), ip_names.end(), *v4) != ip_names.end()) {
      return "the engine's address " + std::string(host) +
             " is an IPv4 address written as IPv6, and the certificate names " + *v4 +
             "; an IPv4 address in a certificate is never matched against an IPv6 one: use " + *v4 +
             " in DOCKER_HOST";
    }
    return std::nullopt;
  }
  // A wildcard must leave at least two labels after it ("*.example.com"):
  // "*.com" or "*.lan" would stand for a whole domain nobody owns alone.
  std::size_t first_dot = host.find('.');
  if (first_dot == std::string_view::npos || first_dot == 0) return std::nullopt;
  std::string_view host_rest = host.substr(first_dot + 1);
  for (const std::string& name : dns_names) {
    if (!name.starts_with("*.")) continue;
    std::string_view rest = std::string_view(name).substr(2);
    if (rest.empty() || rest.find('.') != std::string_view::npos) continue;
    if (equalNoCase(rest, host_rest)) {
      return "the certificate's name " + name + " is a wildcard with fewer than two labels after " +
             "*, which is never matched; the engine needs a certificate that names " +
             std::string(host);
    }
  }
  return std::nullopt;
}

}  // namespace vornex::engine
