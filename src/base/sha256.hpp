#pragma once
// SHA-256 (FIPS 180-4) of a short text, as lower-case hex.  The launcher's
// own, so that finding a docker context by its name's digest does not load
// OpenSSL, which only a TLS connection may bring in.

#include <string>
#include <string_view>

namespace vornex {

// The 64 lower-case hex digits of the SHA-256 digest of data.
std::string sha256Hex(std::string_view data);

}  // namespace vornex
