#pragma once
// String escaping shared by the logger and the general JSON writer.  Both are
// pure: bytes in, JSON text out.

#include <cstddef>
#include <string>
#include <string_view>

namespace vornex {

// The length (2 to 4) of the well-formed UTF-8 sequence that text starts with,
// or 0 when it does not start with one.  Overlong forms, surrogates and code
// points beyond U+10FFFF are not well-formed.
std::size_t utf8SequenceLength(std::string_view text) noexcept;

// How appendJsonString escapes.  log: \" \\ \b \t \n \f \r, \u00xx for other
// control bytes and for 0x7F.  html_safe (the general JSON writer): \" \\ \t
// \n \r, \u00xx for other control bytes and for <, > and &, \u2028 and
// \u2029 escaped, 0x7F left as it is.  Both write \ufffd for each byte that
// does not begin a well-formed UTF-8 sequence.
enum class JsonStyle { log, html_safe };

// Appends text as a quoted JSON string escaped in the given style.
void appendJsonString(std::string& out, std::string_view text, JsonStyle style);

// appendJsonString in the log style.
void appendLogString(std::string& out, std::string_view text);

}  // namespace vornex
