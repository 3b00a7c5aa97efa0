// When a refused name or address gets words of its own, and when the plain
// "mismatch" is the truth.
#include "src/engine/tls_names.hpp"

#include <gtest/gtest.h>

namespace vornex::engine {
namespace {

TEST(TlsNamesTest, ExplainsOnlyANameThatLooksRightButIsNeverMatched) {
  struct Case {
    std::string host;
    std::vector<std::string> dns;
    std::vector<std::string> ip;
    bool explained;
  };
  const Case cases[] = {
      {"engine.test", {"*.test"}, {}, true},
      {"ENGINE.Test", {"*.test"}, {}, true},
      {"a.b.test", {"*.test"}, {}, false},  // a wildcard stands for one label only
      {"engine.lan", {"*.test"}, {}, false},
      {"engine.example.com", {"*.example.com"}, {}, false},  // matched, not refused for this
      {"test", {"*.test"}, {}, false},
      {"::ffff:10.0.0.1", {}, {"10.0.0.1"}, true},
      {"::FFFF:10.0.0.1", {}, {"10.0.0.1"}, true},
      {"::ffff:10.0.0.1", {}, {"10.0.0.2"}, false},
      {"::1", {}, {"127.0.0.1"}, false},
      {"10.0.0.1", {}, {"10.0.0.2"}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    EXPECT_EQ(nameRefusalReason(c.host, c.dns, c.ip).has_value(), c.explained);
  }
}

}  // namespace
}  // namespace vornex::engine
