#pragma once
// Pure pieces of request texts: escaping, the filters query, version order,
// host:port, names compared without case.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vornex::engine {

// Percent-encodes every byte but the unreserved ones (A-Z a-z 0-9 - . _ ~),
// so the result is safe both as one path segment and as a query value.
std::string percentEncode(std::string_view text);

// True when version a is below b, comparing dot-separated numbers ("1.9" < "1.22").
bool apiVersionBelow(std::string_view a, std::string_view b);

// The JSON of the filters query: {"key":{"value":true}}, or below API 1.22
// {"key":["value"]}.  Strings go through the general JSON writer.
std::string filtersJson(const std::map<std::string, std::vector<std::string>>& filters,
                        std::string_view api_version);

// "host:port", an IPv6 host in brackets.
std::string hostPort(std::string_view host, std::uint16_t port);

// Whether a and b are equal ignoring ASCII case (header names and tokens,
// host names).
bool equalsIgnoringCase(std::string_view a, std::string_view b);

// bytes as a quoted text with non-printable bytes as \xNN, cut at max_bytes;
// for showing the start of a non-HTTP answer.
std::string quoteBytes(std::string_view bytes, std::size_t max_bytes);

}  // namespace vornex::engine
