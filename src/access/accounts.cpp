#include "src/access/accounts.hpp"

#include <grp.h>
#include <pwd.h>

#include <cerrno>
#include <cstddef>

namespace vornex::accounts {
namespace {

// A database entry can be larger than any fixed buffer (a group with many
// members), so each call is given a larger one while it answers ERANGE, up to
// a bound that keeps a broken database from taking all memory.
constexpr std::size_t kInitialBufferBytes = 4096;
constexpr std::size_t kMaxBufferBytes = 1 << 20;

// Calls call(data, size) with a growing buffer until it answers anything but
// ERANGE or the bound is reached; returns its last answer (0 or an errno).
template <class T, class Call>
int withGrowingBuffer(std::vector<T>& buffer, Call call) {
  buffer.resize(kInitialBufferBytes / sizeof(T));
  for (;;) {
    int err = call(buffer.data(), buffer.size());
    if (err != ERANGE || buffer.size() * sizeof(T) >= kMaxBufferBytes) return err;
    buffer.resize(buffer.size() * 2);
  }
}

Account accountOf(const struct passwd& entry) {
  return Account{entry.pw_name, entry.pw_uid, entry.pw_gid,
                 entry.pw_dir != nullptr ? entry.pw_dir : ""};
}

template <class Lookup>
std::optional<Account> findAccount(Lookup lookup) {
  std::vector<char> buffer;
  struct passwd entry {};
  struct passwd* found = nullptr;
  int err = withGrowingBuffer(
      buffer, [&](char* data, std::size_t size) { return lookup(&entry, data, size, &found); });
  if (err != 0 || found == nullptr) return std::nullopt;
  return accountOf(*found);
}

}  // namespace

std::optional<Account> byName(const std::string& name) {
  return findAccount(
      [&](struct passwd* entry, char* data, std::size_t size, struct passwd** found) {
        return ::getpwnam_r(name.c_str(), entry, data, size, found);
      });
}

std::optional<Account> byUid(uid_t uid) {
  return findAccount(
      [&](struct passwd* entry, char* data, std::size_t size, struct passwd** found) {
        return ::getpwuid_r(uid, entry, data, size, found);
      });
}

std::optional<gid_t> groupId(const std::string& name) {
  std::vector<char> buffer;
  struct group entry {};
  struct group* found = nullptr;
  int err = withGrowingBuffer(buffer, [&](char* data, std::size_t size) {
    return ::getgrnam_r(name.c_str(), &entry, data, size, &found);
  });
  if (err != 0 || found == nullptr) return std::nullopt;
  return found->gr_gid;
}

std::vector<gid_t> groupsOf(const Account& account) {
  std::vector<gid_t> groups;
  int count = 0;
  int err = withGrowingBuffer(groups, [&](gid_t* data, std::size_t size) {
    count = static_cast<int>(size);
    // -1 means the list did not fit; count then holds the size it needs.
    return ::getgrouplist(account.name.c_str(), account.primary_group, data, &count) >= 0 ? 0
                                                                                          : ERANGE;
  });
  if (err != 0) return {};
  groups.resize(static_cast<std::size_t>(count));
  return groups;
}

}  // namespace vornex::accounts
