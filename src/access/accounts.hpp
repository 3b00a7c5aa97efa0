#pragma once
// Look-ups in the account and group databases (passwd, group), through the
// reentrant calls so that no thread's answer overwrites another's.

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace vornex::accounts {

struct Account {
  std::string name;
  uid_t uid = 0;
  gid_t primary_group = 0;
  std::string home;  // may be empty
};

// The account with that name or user ID; nothing when the database has none
// or cannot be read.
std::optional<Account> byName(const std::string& name);
std::optional<Account> byUid(uid_t uid);

// The ID of the named group; nothing when the database has none.
std::optional<gid_t> groupId(const std::string& name);

// The account's primary group and every group that lists it as a member;
// empty when the database cannot be read.
std::vector<gid_t> groupsOf(const Account& account);

}  // namespace vornex::accounts
