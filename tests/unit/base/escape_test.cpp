#include "src/base/escape.hpp"

#include <gtest/gtest.h>

#include <boost/json.hpp>
#include <string>
#include <vector>

#include "src/base/json_writer.hpp"

namespace vornex {
namespace {

struct EscapeCase {
  const char* name;
  std::string input;
  std::string expected;  // without the surrounding quotes
};

// Starts from an empty string, so the result is exactly what appendLogString adds, both quotes
// included.
std::string logString(std::string_view text) {
  std::string out;
  appendLogString(out, text);
  return out;
}

TEST(LogEscape, EscapesByteByByte) {
  const std::vector<EscapeCase> cases = {
      {"plain", "Container web is not running", "Container web is not running"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\b\t\n\f\r", "\\b\\t\\n\\f\\r"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"delete", "\x7f", "\\u007f"},
      {"html characters stay", "<a>&", "<a>&"},
      {"two-byte utf-8", "caf\xc3\xa9", "caf\xc3\xa9"},
      {"three-byte utf-8", "\xe2\x82\xac \xe2\x80\xa8", "\xe2\x82\xac \xe2\x80\xa8"},
      {"four-byte utf-8", "\xf0\x9f\x98\x80", "\xf0\x9f\x98\x80"},
      {"lone 0xff",
       "a\xff"
       "b",
       "a\\ufffdb"},
      {"lone continuation byte", "\x80", "\\ufffd"},
      {"truncated sequence at end", "\xe2\x82", "\\ufffd\\ufffd"},
      {"truncated sequence before ascii",
       "\xc3"
       "A",
       "\\ufffdA"},
      {"overlong slash", "\xc0\xaf", "\\ufffd\\ufffd"},
      {"overlong three-byte", "\xe0\x80\xaf", "\\ufffd\\ufffd\\ufffd"},
      {"utf-16 surrogate", "\xed\xa0\x80", "\\ufffd\\ufffd\\ufffd"},
      {"beyond U+10FFFF", "\xf4\x90\x80\x80", "\\ufffd\\ufffd\\ufffd\\ufffd"},
      {"highest code point", "\xf4\x8f\xbf\xbf", "\xf4\x8f\xbf\xbf"},
      {"the mixed message", "\"\\\t\x01\x7f\xc3\xa9\xff",
       "\\\"\\\\\\t\\u0001\\u007f\xc3\xa9\\ufffd"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(logString(c.input), "\"" + c.expected + "\"") << c.name;
  }
}

TEST(LogJsonWriter, EscapesHtmlSafe) {
  const std::vector<EscapeCase> cases = {
      {"plain", "/bin/bash", "/bin/bash"},
      {"empty", "", ""},
      {"quote and backslash", "a\"b\\c", "a\\\"b\\\\c"},
      {"short escapes", "\n\r\t", "\\n\\r\\t"},
      {"backspace and form feed take \\u", "\b\f", "\\u0008\\u000c"},
      {"other control bytes", std::string("\x00\x01\x1f", 3), "\\u0000\\u0001\\u001f"},
      {"delete stays", "\x7f", "\x7f"},
      {"html characters", "<script>&", "\\u003cscript\\u003e\\u0026"},
      {"line and paragraph separators",
       "a\xe2\x80\xa8"
       "b\xe2\x80\xa9",
       "a\\u2028b\\u2029"},
      {"other utf-8 stays", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80"},
      {"lone 0xff", "a\xff", "a\\ufffd"},
      {"overlong encoding", "\xc1\xbf", "\\ufffd\\ufffd"},
      {"surrogate", "\xed\xbf\xbf", "\\ufffd\\ufffd\\ufffd"},
      {"truncated separator", "\xe2\x80", "\\ufffd\\ufffd"},
      {"truncated four-byte",
       "\xf0\x9f\x98"
       "x",
       "\\ufffd\\ufffd\\ufffdx"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::quote(c.input), "\"" + c.expected + "\"") << c.name;
    // The leading bracket shows that appendString adds to what is there instead of replacing it.
    std::string appended = "[";
    json::appendString(appended, c.input);
    EXPECT_EQ(appended, "[\"" + c.expected + "\"") << c.name;
  }
}

// Whatever the bytes, both writers must produce JSON that a parser accepts.
TEST(LogJsonWriter, OutputOfBothWritersParses) {
  // In ascending order no lead byte is followed by a continuation byte, so all 128 bytes from 0x80
  // up are malformed.
  std::string every_byte;
  for (int byte = 0; byte < 256; ++byte) every_byte += static_cast<char>(byte);
  boost::system::error_code error;
  boost::json::parse(json::quote(every_byte), error);
  EXPECT_FALSE(error) << error.message();
  boost::json::parse(logString(every_byte), error);
  EXPECT_FALSE(error) << error.message();
  // Only well-formed UTF-8 can come back unchanged, since a replaced byte is lost, so this input
  // holds nothing malformed.
  EXPECT_EQ(boost::json::parse(json::quote("<\"\\\x01\x7f\xe2\x80\xa8>")).as_string(),
            "<\"\\\x01\x7f\xe2\x80\xa8>");
}

TEST(LogJsonWriter, StringList) {
  std::string out;
  // A null pointer and an empty list stay distinct: null against [].
  json::appendStringList(out, nullptr);
  EXPECT_EQ(out, "null");

  out.clear();
  const std::vector<std::string> empty;
  json::appendStringList(out, &empty);
  EXPECT_EQ(out, "[]");

  out.clear();
  const std::vector<std::string> command = {"/bin/sh", "-c", "echo \"<hi>\""};
  json::appendStringList(out, &command);
  EXPECT_EQ(out, R"(["/bin/sh","-c","echo \"\u003chi\u003e\""])");
}

}  // namespace
}  // namespace vornex
