#include "src/logger/backups.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <set>

namespace vornex {

namespace {

constexpr std::string_view kCompressedSuffix = ".gz";

// "2024-03-05T15-04-09.123": the positions of the separators and digits.
constexpr std::string_view kTimestampShape = "dddd-dd-ddTdd-dd-dd.ddd";

struct SplitName {
  std::string_view prefix;     // "vornex"
  std::string_view extension;  // ".log", or empty when the name has no full stop
};

SplitName splitAtExtension(std::string_view base_name) {
  const std::size_t dot = base_name.rfind('.');
  if (dot == std::string_view::npos) return {base_name, {}};
  return {base_name.substr(0, dot), base_name.substr(dot)};
}

int digitsAt(std::string_view text, std::size_t pos, std::size_t count) {
  int value = 0;
  for (std::size_t i = pos; i < pos + count; ++i) value = value * 10 + (text[i] - '0');
  return value;
}

}  // namespace

std::string directoryOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string_view baseNameOf(std::string_view path) {
  const std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return path;
  return path.substr(slash + 1);
}

std::string joinPath(std::string_view directory, std::string_view name) {
  if (directory == ".") return std::string(name);
  std::string path(directory);
  if (path.empty() || path.back() != '/') path += '/';
  path += name;
  return path;
}

std::string formatBackupTimestamp(TimePoint when) {
  using namespace std::chrono;
  const auto whole_seconds = floor<seconds>(when);
  const auto milliseconds_part = duration_cast<milliseconds>(when - whole_seconds).count();
  const time_t seconds_since_epoch = system_clock::to_time_t(whole_seconds);
  struct tm utc;
  ::gmtime_r(&seconds_since_epoch, &utc);
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d-%02d-%02d.%03d", utc.tm_year + 1900,
                utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec,
                static_cast<int>(milliseconds_part));
  return text;
}

std::optional<TimePoint> parseBackupTimestamp(std::string_view text) {
  using namespace std::chrono;
  if (text.size() != kTimestampShape.size()) return std::nullopt;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const bool want_digit = kTimestampShape[i] == 'd';
    const bool is_digit = text[i] >= '0' && text[i] <= '9';
    if (want_digit ? !is_digit : text[i] != kTimestampShape[i]) return std::nullopt;
  }
  const year_month_day date{year{digitsAt(text, 0, 4)},
                            month{static_cast<unsigned>(digitsAt(text, 5, 2))},
                            day{static_cast<unsigned>(digitsAt(text, 8, 2))}};
  const int hour = digitsAt(text, 11, 2);
  const int minute = digitsAt(text, 14, 2);
  const int second = digitsAt(text, 17, 2);
  if (!date.ok() || hour > 23 || minute > 59 || second > 59) return std::nullopt;
  const sys_time<milliseconds> stamp = sys_days(date) + hours(hour) + minutes(minute) +
                                       seconds(second) + milliseconds(digitsAt(text, 20, 3));
  // A system_clock time point counts nanoseconds in 64 bits, about the years
  // 1678 to 2262; a stamp outside them (a stray file "vornex-9999-...") is no
  // backup that a rotation made, and converting it would overflow.
  if (stamp < ceil<milliseconds>(TimePoint::min()) ||
      stamp > floor<milliseconds>(TimePoint::max())) {
    return std::nullopt;
  }
  return time_point_cast<TimePoint::duration>(stamp);
}

std::string backupName(std::string_view log_path, TimePoint when) {
  const SplitName split = splitAtExtension(baseNameOf(log_path));
  std::string name(split.prefix);
  name += '-';
  name += formatBackupTimestamp(when);
  name += split.extension;
  return joinPath(directoryOf(log_path), name);
}

std::optional<TimePoint> backupTime(std::string_view entry_name, std::string_view log_base_name) {
  const SplitName split = splitAtExtension(log_base_name);
  std::string_view rest = entry_name;
  if (rest.ends_with(kCompressedSuffix)) rest.remove_suffix(kCompressedSuffix.size());
  if (!rest.starts_with(split.prefix)) return std::nullopt;
  rest.remove_prefix(split.prefix.size());
  if (!rest.starts_with('-')) return std::nullopt;
  rest.remove_prefix(1);
  if (!rest.ends_with(split.extension)) return std::nullopt;
  rest.remove_suffix(split.extension.size());
  return parseBackupTimestamp(rest);
}

std::vector<std::string> backupsToRemove(const std::vector<std::string>& entry_names,
                                         std::string_view log_base_name, std::size_t max_backups,
                                         std::chrono::system_clock::duration max_age,
                                         TimePoint now) {
  struct Backup {
    std::string_view name;
    TimePoint stamp;
  };
  std::vector<Backup> backups;
  for (const std::string& name : entry_names) {
    // A stamp in the future is no backup that this clock made: counted, a
    // few such files would push every real backup out.  Left alone, they
    // are neither counted nor removed.
    if (auto stamp = backupTime(name, log_base_name); stamp && *stamp <= now) {
      backups.push_back({name, *stamp});
    }
  }
  // Newest first; equal stamps by name so that the outcome does not depend on
  // the order in which the directory happened to list its entries.
  std::sort(backups.begin(), backups.end(), [](const Backup& a, const Backup& b) {
    if (a.stamp != b.stamp) return a.stamp > b.stamp;
    return a.name < b.name;
  });

  std::vector<std::string> removed;
  std::vector<Backup> kept;
  if (max_backups > 0 && backups.size() > max_backups) {
    // A backup and its compressed twin are one backup for the count.
    std::set<std::string_view> counted;
    for (const Backup& backup : backups) {
      std::string_view plain = backup.name;
      if (plain.ends_with(kCompressedSuffix)) plain.remove_suffix(kCompressedSuffix.size());
      counted.insert(plain);
      if (counted.size() > max_backups) {
        removed.emplace_back(backup.name);
      } else {
        kept.push_back(backup);
      }
    }
  } else {
    kept = backups;
  }

  if (max_age > std::chrono::system_clock::duration::zero()) {
    const TimePoint cutoff = now - max_age;
    for (const Backup& backup : kept) {
      if (backup.stamp < cutoff) removed.emplace_back(backup.name);
    }
  }
  return removed;
}

}  // namespace vornex
