#include "src/access/deny_execution.hpp"

#include <unistd.h>

#include <optional>
#include <unordered_set>

#include "src/access/accounts.hpp"

namespace vornex {
namespace {

// The account's groups as decimal texts.
std::vector<std::string> groupIdsOf(const accounts::Account& account) {
  std::vector<std::string> ids;
  for (gid_t gid : accounts::groupsOf(account)) ids.push_back(std::to_string(gid));
  return ids;
}

}  // namespace

std::vector<std::string> removeDups(const std::vector<std::string>& texts) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> result;
  for (const auto& text : texts) {
    if (seen.insert(text).second) result.push_back(text);
  }
  return result;
}

std::vector<std::string> intersection(const std::vector<std::string>& first,
                                      const std::vector<std::string>& second) {
  std::unordered_set<std::string> in_first(first.begin(), first.end());
  std::vector<std::string> kept;
  for (const auto& text : second) {
    if (in_first.count(text) != 0) kept.push_back(text);
  }
  return removeDups(kept);
}

bool isAllowedToExecute() {
  // The real user ID: neither a setuid bit nor USER may widen who passes.
  auto account = accounts::byUid(::getuid());
  if (!account) return false;
  // The group list always holds the account's primary group, so when that is
  // a permitted group the answer is known without the rest of the database:
  // root, the usual caller, then costs one group lookup, not the list query
  // that asks every group source (a systemd or directory module is loaded
  // for it) at every start.  The outcome is the intersection's either way.
  std::vector<std::string> permitted;
  // A group missing from the database simply permits nobody.
  for (const char* name : {"root", "docker"}) {
    auto gid = accounts::groupId(name);
    if (!gid) continue;
    if (*gid == account->primary_group) return true;
    permitted.push_back(std::to_string(*gid));
  }
  return !intersection(groupIdsOf(*account), permitted).empty();
}

}  // namespace vornex
