// The log cleanup's backup-name matcher: any directory entry, any log file
// name.  A name taken for a backup formats back to itself, a time stamp read
// from text prints as that text, and the cleanup removes only backups, all
// those beyond the age limit, and leaves at most the number it keeps.

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.hpp"
#include "src/logger/backups.hpp"

namespace {

using namespace vornex;
using std::chrono::milliseconds;

// Within what a system_clock time point holds (nanoseconds: about 1678 to 2262).
TimePoint someTime(FuzzedDataProvider& provider) {
  constexpr std::int64_t kLimit = 9'000'000'000'000;  // ms, about 285 years
  return TimePoint(milliseconds(provider.ConsumeIntegralInRange<std::int64_t>(-kLimit, kLimit)));
}

std::string withoutGz(std::string name) {
  if (name.ends_with(".gz")) name.resize(name.size() - 3);
  return name;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider provider(data, size);
  const std::string base = provider.ConsumeRandomLengthString(24);
  if (base.find('/') != std::string::npos) return -1;  // a base name never holds one
  const std::size_t max_backups = provider.ConsumeIntegralInRange<std::size_t>(0, 6);
  const auto max_age = std::chrono::system_clock::duration(
      milliseconds(provider.ConsumeIntegralInRange<std::int64_t>(0, 400LL * 24 * 3600 * 1000)));
  const TimePoint now =
      TimePoint(milliseconds(provider.ConsumeIntegralInRange<std::int64_t>(0, 8'000'000'000'000)));

  std::vector<std::string> entries;
  while (provider.remaining_bytes() > 0 && entries.size() < 32) {
    switch (provider.ConsumeIntegralInRange<int>(0, 3)) {
      case 0: {
        // A real backup of this log file, or its compressed twin.
        std::string name = backupName(base, someTime(provider));
        if (provider.ConsumeBool()) name += ".gz";
        entries.push_back(std::move(name));
        break;
      }
      case 1: {
        // A near miss: a real backup name with one byte changed.
        std::string name = backupName(base, someTime(provider));
        const std::size_t at = provider.ConsumeIntegralInRange<std::size_t>(0, name.size() - 1);
        name[at] = provider.ConsumeIntegral<char>();
        entries.push_back(std::move(name));
        break;
      }
      default:
        entries.push_back(provider.ConsumeRandomLengthString(48));
    }
  }

  // A directory lists each name once.
  std::sort(entries.begin(), entries.end());
  entries.erase(std::unique(entries.begin(), entries.end()), entries.end());

  for (const std::string& entry : entries) {
    // Any text that reads as a time stamp prints as that text again.
    if (entry.size() >= 23) {
      const std::string_view text = std::string_view(entry).substr(entry.size() - 23);
      if (std::optional<TimePoint> stamp = parseBackupTimestamp(text)) {
        FUZZ_CHECK(formatBackupTimestamp(*stamp) == text);
      }
    }
    if (std::optional<TimePoint> stamp = backupTime(entry, base)) {
      const std::string name = backupName(base, *stamp);
      FUZZ_CHECK(entry == name || entry == name + ".gz");
    }
  }

  const std::vector<std::string> removed =
      backupsToRemove(entries, base, max_backups, max_age, now);
  std::multiset<std::string> available(entries.begin(), entries.end());
  std::set<std::string> removed_set;
  for (const std::string& name : removed) {
    auto found = available.find(name);
    FUZZ_CHECK(found != available.end());  // named no entry, or one entry twice
    available.erase(found);
    FUZZ_CHECK(backupTime(name, base).has_value());  // never a file that is no backup
    FUZZ_CHECK(*backupTime(name, base) <= now);      // never one stamped in the future
    removed_set.insert(name);
  }
  std::set<std::string> kept_backups;
  for (const std::string& entry : entries) {
    std::optional<TimePoint> stamp = backupTime(entry, base);
    if (!stamp || removed_set.count(entry)) continue;
    // A backup stamped after now is not ours to judge (a clock set wrong, or
    // a planted name): never removed, never counted.
    if (*stamp > now) continue;
    if (max_age > max_age.zero()) FUZZ_CHECK(*stamp >= now - max_age);
    kept_backups.insert(withoutGz(entry));
  }
  if (max_backups > 0) FUZZ_CHECK(kept_backups.size() <= max_backups);
  if (max_backups == 0 && max_age == max_age.zero()) FUZZ_CHECK(removed.empty());
  return 0;
}
