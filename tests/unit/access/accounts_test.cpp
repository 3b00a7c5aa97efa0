#include "src/access/accounts.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace vornex::accounts {
namespace {

// root is in every account database the tests run with.
TEST(Accounts, FindsRootByNameAndByUidAndItsGroups) {
  auto by_name = byName("root");
  ASSERT_TRUE(by_name.has_value());
  EXPECT_EQ(by_name->uid, 0u);
  EXPECT_EQ(by_name->primary_group, 0u);
  auto by_uid = byUid(0);
  ASSERT_TRUE(by_uid.has_value());
  EXPECT_EQ(by_uid->name, "root");
  EXPECT_EQ(by_uid->home, by_name->home);
  EXPECT_EQ(groupId("root"), std::optional<gid_t>(0));
  auto groups = groupsOf(*by_name);
  EXPECT_NE(std::find(groups.begin(), groups.end(), 0u), groups.end());
}

TEST(Accounts, UnknownNamesAreNothing) {
  EXPECT_FALSE(byName("no-such-account-here").has_value());
  EXPECT_FALSE(groupId("no-such-group-here").has_value());
  // No group lists an unknown account: it keeps only its primary group.
  EXPECT_EQ(groupsOf(Account{"no-such-account-here", 12345, 12345, ""}), std::vector<gid_t>{12345});
}

}  // namespace
}  // namespace vornex::accounts
