#include "src/helper/deny_execution.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <optional>
#include <unordered_set>

namespace vornex {
namespace {

// getgrnam_r/getpwuid_r report ERANGE until the buffer is big enough.
constexpr std::size_t kInitialLookupBuffer = 4096;
constexpr std::size_t kMaxLookupBuffer = 1 << 20;

std::optional<gid_t> groupIdByName(const char* name) {
  std::vector<char> buffer(kInitialLookupBuffer);
  for (;;) {
    struct group entry;
    struct group* found = nullptr;
    int err = ::getgrnam_r(name, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < kMaxLookupBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return found->gr_gid;
  }
}

struct Account {
  std::string name;
  gid_t primary_group;
};

std::optional<Account> accountByUid(uid_t uid) {
  std::vector<char> buffer(kInitialLookupBuffer);
  for (;;) {
    struct passwd entry;
    struct passwd* found = nullptr;
    int err = ::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found);
    if (err == ERANGE && buffer.size() < kMaxLookupBuffer) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (err != 0 || found == nullptr) return std::nullopt;
    return Account{found->pw_name, found->pw_gid};
  }
}

// The account's primary group and every group that lists it as a member.
std::vector<std::string> groupIdsOf(const Account& account) {
  int count = 32;
  std::vector<gid_t> groups;
  for (int attempt = 0; attempt < 16; ++attempt) {
    groups.resize(static_cast<std::size_t>(count));
    int asked = count;
    if (::getgrouplist(account.name.c_str(), account.primary_group, groups.data(), &count) >= 0) {
      groups.resize(static_cast<std::size_t>(count));
      std::vector<std::string> ids;
      ids.reserve(groups.size());
      for (gid_t gid : groups) ids.push_back(std::to_string(gid));
      return ids;
    }
    // count now holds the size needed; make sure we grow even if it did not.
    if (count <= asked) count = asked * 2;
  }
  return {};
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

bool IsAllowedToExecute() {
  std::vector<std::string> permitted;
  // A group missing from the database simply permits nobody.
  for (const char* name : {"root", "docker"}) {
    if (auto gid = groupIdByName(name)) permitted.push_back(std::to_string(*gid));
  }
  // The real user ID: neither a setuid bit nor USER may widen who passes.
  auto account = accountByUid(::getuid());
  if (!account) return false;
  return !intersection(groupIdsOf(*account), permitted).empty();
}

}  // namespace vornex
