#pragma once
// The general JSON writer, used for request bodies and for JSON values that
// are embedded in log lines.  Its strings are HTML-safe: <, > and & become
// \u003c, \u003e and \u0026; U+2028 and U+2029 are escaped; invalid UTF-8
// becomes \ufffd; 0x7F is left as it is.

#include <string>
#include <string_view>
#include <vector>

namespace vornex::json {

// Appends text as a quoted JSON string.
void appendString(std::string& out, std::string_view text);

// text as a quoted JSON string.
std::string quote(std::string_view text);

// Appends a JSON array of strings, or null when the list is absent.
void appendStringList(std::string& out, const std::vector<std::string>* list);

}  // namespace vornex::json
