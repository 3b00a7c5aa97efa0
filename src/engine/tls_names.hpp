#pragma once
// Why a certificate's names do not cover the engine's host in the cases
// where OpenSSL's bare "mismatch" would send the user looking at the wrong
// thing: the names are there, and one of them even looks right.  No OpenSSL
// here, so the rules can be tested with plain strings.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::engine {

// The explanation for a refused host (a name or an address as DOCKER_HOST
// gave it) against the certificate's DNS and IP subject alternative names
// (addresses in their usual text form), or nullopt when the names just do
// not match.
std::optional<std::string> nameRefusalReason(std::string_view host,
                                             const std::vector<std::string>& dns_names,
                                             const std::vector<std::string>& ip_names);

}  // namespace vornex::engine
