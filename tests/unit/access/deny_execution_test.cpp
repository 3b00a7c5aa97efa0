/*
 * Checks two string-list helpers by exact value, so order and repeats count as well as membership.
 */
#include "src/access/deny_execution.hpp"

#include <gtest/gtest.h>

namespace vornex {
namespace {

using Texts = std::vector<std::string>;

TEST(RemoveDups, KeepsFirstOccurrencesInOrder) {
  EXPECT_EQ(removeDups({}), Texts{});
  // Sorted output would fail here; the outer parentheses keep the macro from splitting the list at
  // its commas.
  EXPECT_EQ(removeDups({"b", "a", "b", "c", "a", "a"}), (Texts{"b", "a", "c"}));
}

TEST(Intersection, FollowsTheSecondListsOrderWithoutDuplicates) {
  struct Case {
    Texts first, second, expected;
  };
  // In the last row neither the first list's second "0" nor the second's later "998" adds an
  // entry.
  const Case cases[] = {
      {{"0", "999"}, {"0", "998"}, {"0"}},
      {{"1000", "998"}, {"0", "998"}, {"998"}},
      {{"1000", "1001"}, {"0", "998"}, {}},
      {{}, {"0", "998"}, {}},
      {{"998", "0", "0"}, {"998", "0", "998"}, {"998", "0"}},
  };
  for (const auto& c : cases) EXPECT_EQ(intersection(c.first, c.second), c.expected);
}

}  // namespace
}  // namespace vornex
