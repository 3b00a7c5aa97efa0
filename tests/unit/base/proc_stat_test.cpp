/*
 * Checks how parseProcessStat splits one stat line and which lines it refuses.
 */
#include "src/base/proc_stat.hpp"

#include <gtest/gtest.h>

namespace vornex {
namespace {

TEST(ParseProcessStat, ReadsTheFieldsAfterTheLastParenthesis) {
  // The name itself holds a closing parenthesis and a space, so cutting at the first one would
  // shift the later fields.
  auto parsed = parseProcessStat("42 (a) (b c) R 1 42 7 34816 42 0 0\n");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->comm, "a) (b c");
  EXPECT_EQ(parsed->ppid, 1);
  EXPECT_EQ(parsed->group, 42);
  EXPECT_EQ(parsed->session, 7);
  EXPECT_EQ(parsed->terminal_foreground, 42);
  EXPECT_FALSE(parseProcessStat("42 (a) R 1 x"));
  EXPECT_FALSE(parseProcessStat("no parenthesis"));
  EXPECT_FALSE(parseProcessStat("42 (a) R 1 99999999999 7 0 42")) << "beyond a pid_t";
}

}  // namespace
}  // namespace vornex
