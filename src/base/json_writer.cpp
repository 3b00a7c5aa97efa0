#include "src/base/json_writer.hpp"

#include "src/base/escape.hpp"

namespace vornex::json {

void appendString(std::string& out, std::string_view text) {
  appendJsonString(out, text, JsonStyle::html_safe);
}

std::string quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  appendString(out, text);
  return out;
}

void appendStringList(std::string& out, const std::vector<std::string>* list) {
  if (list == nullptr) {
    out += "null";
    return;
  }
  out += '[';
  for (std::size_t i = 0; i < list->size(); ++i) {
    if (i > 0) out += ',';
    appendString(out, (*list)[i]);
  }
  out += ']';
}

}  // namespace vornex::json
