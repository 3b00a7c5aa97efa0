#include "src/base/escape.hpp"

namespace vornex {

namespace {

constexpr char kHexDigits[] = "0123456789abcdef";

bool isContinuation(unsigned char byte) noexcept {
  return (byte & 0xC0) == 0x80;
}

void appendUnicodeEscape(std::string& out, unsigned char byte) {
  out += "\\u00";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

}  // namespace

std::size_t utf8SequenceLength(std::string_view text) noexcept {
  if (text.empty()) return 0;
  const auto lead = static_cast<unsigned char>(text[0]);
  std::size_t length = 0;
  // The range allowed for the second byte narrows for some lead bytes: that is
  // what rules out overlong forms (E0, F0), surrogates (ED) and code points
  // above U+10FFFF (F4).
  unsigned char second_low = 0x80;
  unsigned char second_high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) second_low = 0xA0;
    if (lead == 0xED) second_high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) second_low = 0x90;
    if (lead == 0xF4) second_high = 0x8F;
  } else {
    return 0;
  }
  if (text.size() < length) return 0;
  const auto second = static_cast<unsigned char>(text[1]);
  if (second < second_low || second > second_high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (!isContinuation(static_cast<unsigned char>(text[i]))) return 0;
  }
  return length;
}

void appendJsonString(std::string& out, std::string_view text, JsonStyle style) {
  const bool html_safe = style == JsonStyle::html_safe;
  out += '"';
  std::size_t i = 0;
  while (i < text.size()) {
    const auto byte = static_cast<unsigned char>(text[i]);
    if (byte >= 0x80) {
      const std::size_t length = utf8SequenceLength(text.substr(i));
      if (length == 0) {
        out += "\\ufffd";
        ++i;
        continue;
      }
      // U+2028 and U+2029 end a line in JavaScript, so a string embedded in a
      // script would break there; escaping them keeps the output safe to embed.
      const std::string_view sequence = text.substr(i, length);
      if (html_safe && sequence == "\xE2\x80\xA8") {
        out += "\\u2028";
      } else if (html_safe && sequence == "\xE2\x80\xA9") {
        out += "\\u2029";
      } else {
        out.append(sequence);
      }
      i += length;
      continue;
    }
    switch (byte) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (html_safe) {
          // <, > and & are escaped so that the text is safe inside HTML.
          if (byte < 0x20 || byte == '<' || byte == '>' || byte == '&') {
            appendUnicodeEscape(out, byte);
          } else {
            out += static_cast<char>(byte);
          }
        } else if (byte == '\b') {
          out += "\\b";
        } else if (byte == '\f') {
          out += "\\f";
        } else if (byte < 0x20 || byte == 0x7F) {
          appendUnicodeEscape(out, byte);
        } else {
          out += static_cast<char>(byte);
        }
    }
    ++i;
  }
  out += '"';
}

void appendLogString(std::string& out, std::string_view text) {
  appendJsonString(out, text, JsonStyle::log);
}

}  // namespace vornex
