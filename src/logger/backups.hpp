#pragma once
// Names of the log file's backups and the policy that decides which backups
// to remove.  Pure: no file system access, so the cleanup pass's decisions can
// be checked against tables of names and times.
//
// A backup of /var/log/vornex.log is /var/log/vornex-2024-03-05T15-04-09.123.log,
// stamped in UTC with the milliseconds cut, optionally with a ".gz" ending.

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornex {

using TimePoint = std::chrono::system_clock::time_point;

// The directory part of path: "/var/log" for "/var/log/vornex.log", "/" for
// "/vornex.log", "." for "vornex.log".
std::string directoryOf(std::string_view path);

// The last element of path: "vornex.log" for "/var/log/vornex.log".
std::string_view baseNameOf(std::string_view path);

// directory + "/" + name; just name when directory is ".".
std::string joinPath(std::string_view directory, std::string_view name);

// "2024-03-05T15-04-09.123": UTC, milliseconds cut rather than rounded.
std::string formatBackupTimestamp(TimePoint when);

// The inverse of formatBackupTimestamp; nothing unless text has exactly that
// form and names a real calendar time.
std::optional<TimePoint> parseBackupTimestamp(std::string_view text);

// The path a log file at log_path is renamed to when it is rotated at when.
std::string backupName(std::string_view log_path, TimePoint when);

// The time stamp of entry_name when it names a backup of the log file called
// log_base_name (with or without ".gz"); nothing for any other name.
std::optional<TimePoint> backupTime(std::string_view entry_name, std::string_view log_base_name);

// Of entry_names (the directory's entries that are not directories), the
// backups to remove: beyond the max_backups newest (a name and its ".gz" twin
// count once; 0 keeps any number) and those stamped before now - max_age
// (zero keeps any age).  Entries that are no backups are never named, nor
// are backups stamped after now.
std::vector<std::string> backupsToRemove(const std::vector<std::string>& entry_names,
                                         std::string_view log_base_name, std::size_t max_backups,
                                         std::chrono::system_clock::duration max_age,
                                         TimePoint now);

}  // namespace vornex
