// The logger's string escaping and the general JSON writer: whatever the
// bytes, the output is one JSON string that Boost.JSON accepts, and it reads
// back as the input with each byte that starts no well-formed UTF-8 sequence
// replaced by U+FFFD (for valid UTF-8: the input itself).

#include <boost/json.hpp>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_support.hpp"
#include "src/base/escape.hpp"
#include "src/base/json_writer.hpp"

namespace {

// The length of the well-formed sequence at the front of text, or 0; decoded
// by value (rather than by the byte ranges the product uses) so that the two
// are independent.
std::size_t wellFormedLength(std::string_view text) {
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length;
  std::uint32_t code;
  std::uint32_t lowest;
  if ((lead & 0xE0) == 0xC0) {
    length = 2, code = lead & 0x1F, lowest = 0x80;
  } else if ((lead & 0xF0) == 0xE0) {
    length = 3, code = lead & 0x0F, lowest = 0x800;
  } else if ((lead & 0xF8) == 0xF0) {
    length = 4, code = lead & 0x07, lowest = 0x10000;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  for (std::size_t i = 1; i < length; ++i) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if ((byte & 0xC0) != 0x80) return 0;
    code = code << 6 | (byte & 0x3F);
  }
  if (code < lowest || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The text a reader of the JSON output must get back.
std::string readBack(std::string_view input, bool& valid) {
  std::string expected;
  valid = true;
  for (std::size_t i = 0; i < input.size();) {
    if (static_cast<unsigned char>(input[i]) < 0x80) {
      expected += input[i++];
      continue;
    }
    const std::size_t length = wellFormedLength(input.substr(i));
    if (length == 0) {
      expected += "\xEF\xBF\xBD";
      valid = false;
      ++i;
    } else {
      expected.append(input.substr(i, length));
      i += length;
    }
  }
  return expected;
}

void checkReadsBack(const std::string& output, const std::string& expected) {
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(output, error);
  FUZZ_CHECK(!error);
  FUZZ_CHECK(parsed.is_string());
  FUZZ_CHECK(std::string_view(parsed.as_string()) == expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  bool valid = false;
  const std::string expected = readBack(input, valid);
  if (valid) FUZZ_CHECK(expected == input);

  // The log line's form: appended behind what is already there.
  std::string log_line = "{\"k\":";
  vornex::appendLogString(log_line, input);
  FUZZ_CHECK(log_line.starts_with("{\"k\":\""));
  const std::string log_string = log_line.substr(5);
  checkReadsBack(log_string, expected);
  for (char c : log_string) {
    // No raw control byte may reach a terminal or split a line.
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != 0x7F);
  }

  const std::string quoted = vornex::json::quote(input);
  std::string appended = "x";
  vornex::json::appendString(appended, input);
  FUZZ_CHECK(appended == "x" + quoted);
  checkReadsBack(quoted, expected);
  // HTML-safe, and safe to embed in a script.
  FUZZ_CHECK(quoted.find_first_of("<>&") == std::string::npos);
  FUZZ_CHECK(quoted.find("\xE2\x80\xA8") == std::string::npos);
  FUZZ_CHECK(quoted.find("\xE2\x80\xA9") == std::string::npos);
  for (char c : quoted) FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20);
  return 0;
}
