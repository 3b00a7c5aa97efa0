#include "src/engine/request_text.hpp"

#include <algorithm>

#include "src/base/json_writer.hpp"

namespace vornex::engine {

std::string percentEncode(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    auto byte = static_cast<unsigned char>(c);
    bool unreserved = (byte >= 'A' && byte <= 'Z') || (byte >= 'a' && byte <= 'z') ||
                      (byte >= '0' && byte <= '9') || byte == '-' || byte == '.' || byte == '_' ||
                      byte == '~';
    if (unreserved) {
      out += c;
    } else {
      out += '%';
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  return out;
}

bool apiVersionBelow(std::string_view a, std::string_view b) {
  // Each number is compared as its digits, so a version of any length (an
  // engine's "99999999999999999999.1") is ordered right, never wrapped.
  auto next = [](std::string_view& text) {
    std::size_t digits = 0;
    while (digits < text.size() && text[digits] >= '0' && text[digits] <= '9') ++digits;
    std::string_view number = text.substr(0, digits);
    std::size_t dot = text.find('.');
    text.remove_prefix(dot == std::string_view::npos ? text.size() : dot + 1);
    while (!number.empty() && number.front() == '0') number.remove_prefix(1);
    return number;  // a missing component counts as 0, i.e. ""
  };
  while (!a.empty() || !b.empty()) {
    std::string_view left = next(a);
    std::string_view right = next(b);
    if (left.size() != right.size()) return left.size() < right.size();
    if (left != right) return left < right;
  }
  return false;
}

std::string filtersJson(const std::map<std::string, std::vector<std::string>>& filters,
                        std::string_view api_version) {
  // Before 1.22 the engine took each filter's values as a plain list.
  bool as_list = apiVersionBelow(api_version, "1.22");
  std::string out = "{";
  bool first_key = true;
  for (const auto& [key, values] : filters) {
    if (!first_key) out += ',';
    first_key = false;
    json::appendString(out, key);
    out += as_list ? ":[" : ":{";
    bool first_value = true;
    for (const std::string& value : values) {
      if (!first_value) out += ',';
      first_value = false;
      json::appendString(out, value);
      if (!as_list) out += ":true";
    }
    out += as_list ? ']' : '}';
  }
  out += '}';
  return out;
}

std::string quoteBytes(std::string_view bytes, std::size_t max_bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (char c : bytes.substr(0, max_bytes)) {
    auto byte = static_cast<unsigned char>(c);
    if (byte == '"' || byte == '\\') {
      out += '\\';
      out += c;
    } else if (byte >= 0x20 && byte < 0x7F) {
      out += c;
    } else {
      out += "\\x";
      out += kHex[byte >> 4];
      out += kHex[byte & 0x0F];
    }
  }
  out += '"';
  return out;
}

std::string hostPort(std::string_view host, std::uint16_t port) {
  // Appended piece by piece: GCC 12 at -O3 takes "[" + std::string(...) for
  // an overlapping copy (a false -Wrestrict, and warnings are errors).
  const bool bracketed = host.find(':') != std::string_view::npos;
  std::string text;
  if (bracketed) text += '[';
  text.append(host);
  if (bracketed) text += ']';
  text += ':';
  text += std::to_string(port);
  return text;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(),
                                            [&](char x, char y) { return lower(x) == lower(y); });
}

}  // namespace vornex::engine
