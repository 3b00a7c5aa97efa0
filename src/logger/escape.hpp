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

// Appends text as a quoted JSON string with the logger's byte-wise escaping:
// \" \\ \b \t \n \f \r, \u00xx for other control bytes and for 0x7F, and
// \ufffd for each byte that does not begin a well-formed UTF-8 sequence.
void appendLogString(std::string& out, std::string_view text);

}  // namespace vornex
