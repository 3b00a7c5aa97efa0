/*
 * Checks how a backup file's name is built and read, which backups a cleanup chooses and what a
 * cleanup pass takes off the disk. The tests climb in that order: formatBackupTimestamp and
 * parseBackupTimestamp handle the bare stamp, backupName and backupTime set it into a log file's
 * name, backupsToRemove chooses from a plain list of names, and removeOldBackups applies the same
 * limits to a directory. The current time and the question whether time is up are passed in, so
 * the outcome hangs on no real clock. The disk tests work in temporary directories.
 */
#include "src/logger/backups.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "logger/test_support.hpp"
#include "src/logger/rotating_file.hpp"

namespace vornex {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

// A pass that always has time left.
const std::function<bool()> kNeverLate = [] { return false; };

// The fields are read as UTC, because sys_days counts days from the Unix epoch without a zone.
// Milliseconds are the finest part it takes; a caller that needs less adds it, as the 999us below.
TimePoint at(int y, unsigned mo, unsigned d, int h, int mi, int s, int ms = 0) {
  return sys_days(year{y} / mo / d) + hours(h) + minutes(mi) + seconds(s) + milliseconds(ms);
}

TEST(LogBackupName, TimestampFormatsInUtcAndParsesBack) {
  struct Case {
    TimePoint when;
    std::string stamp;
  };
  // The cases cover padding with zeros (5 ms becomes "005"), the epoch itself and a leap day.
  const std::vector<Case> cases = {
      {at(2024, 3, 5, 15, 4, 9, 123), "2024-03-05T15-04-09.123"},
      {at(1970, 1, 1, 0, 0, 0), "1970-01-01T00-00-00.000"},
      {at(2024, 2, 29, 23, 59, 59, 999), "2024-02-29T23-59-59.999"},
      {at(2009, 11, 10, 23, 0, 0, 5), "2009-11-10T23-00-00.005"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(formatBackupTimestamp(c.when), c.stamp);
    // The way back is exact only because the cases hold whole milliseconds; a finer time would
    // come back cut.
    EXPECT_EQ(parseBackupTimestamp(c.stamp), c.when) << c.stamp;
  }
  // Milliseconds are cut, never rounded up into the next second.
  EXPECT_EQ(formatBackupTimestamp(at(2024, 3, 5, 15, 4, 9, 999) + 999us),
            "2024-03-05T15-04-09.999");
}

TEST(LogBackupName, ParseRejectsAnythingButTheExactForm) {
  // The full form has 23 characters. The entries with a two-digit year and a one-digit month are
  // padded to 23 as well, so a check of the length alone would let them through. With 64-bit
  // nanoseconds the clock's range runs from 1677-09-21 shortly after midnight to April 2262, which
  // puts the last entry just outside it.
  for (const std::string_view text : {
           "",
           "2024-03-05T15-04-09",
           "2024-03-05T15-04-09.12",
           "2024-03-05T15-04-09.1234",
           "2024-03-05 15-04-09.123",
           "2024-03-05T15:04:09.123",
           "2024-03-05t15-04-09.123",
           "24-03-05T15-04-09.123xx",
           "2024-3-05T15-04-09.1234",
           "2024-13-05T15-04-09.123",
           "2024-00-05T15-04-09.123",
           "2023-02-29T15-04-09.123",
           "2024-04-31T15-04-09.123",
           "2024-03-05T24-00-00.000",
           "2024-03-05T15-60-09.123",
           "2024-03-05T15-04-60.123",
           "2024-03-05T15-04-0a.123",
           // Real dates that a system_clock time point cannot hold.
           "9999-12-31T23-59-59.999",
           "2263-01-01T00-00-00.000",
           "1677-09-21T00-00-00.000",
       }) {
    EXPECT_EQ(parseBackupTimestamp(text), std::nullopt) << text;
  }
}

TEST(LogBackupName, BackupPathKeepsDirectoryAndExtension) {
  const TimePoint when = at(2024, 3, 5, 15, 4, 9, 123);
  struct Case {
    std::string log_path, backup;
  };
  // The stamp goes in before the last dot of the file name, so app.tar.gz keeps only .gz as its
  // ending, and a name without a dot gets the stamp at its end.
  const std::vector<Case> cases = {
      {"/var/log/vornex.log", "/var/log/vornex-2024-03-05T15-04-09.123.log"},
      {"/vornex.log", "/vornex-2024-03-05T15-04-09.123.log"},
      {"vornex.log", "vornex-2024-03-05T15-04-09.123.log"},
      {"logs/vornex", "logs/vornex-2024-03-05T15-04-09.123"},
      {"/var/log/app.tar.gz", "/var/log/app.tar-2024-03-05T15-04-09.123.gz"},
  };
  for (const auto& c : cases) EXPECT_EQ(backupName(c.log_path, when), c.backup);

  // The backup name is UTC whatever the local zone.
  testing::ScopedEnv zone("TZ", "EET-2");
  // EET-2 is two hours east of UTC, so a stamp in local time would read 17-04-09 here instead of
  // 15-04-09.
  EXPECT_EQ(backupName("/var/log/vornex.log", when), cases[0].backup);
}

TEST(LogBackupName, OnlyBackupsOfTheLogFileMatch) {
  const TimePoint when = at(2024, 3, 5, 15, 4, 9, 123);
  // A backup and its compressed form give the same time, which lets the cleanup treat the two as
  // one backup.
  for (const std::string_view name :
       {"vornex-2024-03-05T15-04-09.123.log", "vornex-2024-03-05T15-04-09.123.log.gz"}) {
    EXPECT_EQ(backupTime(name, "vornex.log"), when) << name;
  }
  // A name must match in all its parts: the log file's stem from the first character, a dash, a
  // valid stamp, then .log with at most one .gz. The last entry has the right shape and fails only
  // on month 13.
  for (const std::string_view name : {
           "vornex.log",
           "vornex.log.1",
           "vornex-old.log",
           "vornex-.log",
           "vornex2024-03-05T15-04-09.123.log",
           "vornex-2024-03-05T15-04-09.123.txt",
           "vornex-2024-03-05T15-04-09.123.log.gz.gz",
           "vornex-2024-03-05T15-04-09.123.log.bz2",
           "other-2024-03-05T15-04-09.123.log",
           "xvornex-2024-03-05T15-04-09.123.log",
           "vornex-2024-13-05T15-04-09.123.log",
       }) {
    EXPECT_EQ(backupTime(name, "vornex.log"), std::nullopt) << name;
  }
}

// The ending is a parameter so that tests can name compressed backups too, which backupName does
// not produce.
std::string backupOf(TimePoint when, std::string_view ending = ".log") {
  return "vornex-" + formatBackupTimestamp(when) + std::string(ending);
}

// A backup goes if it falls outside the count limit or is older than the age limit. Names that are
// not backups, and stamps later than now, neither go nor use up a place.
TEST(LogCleanupPolicy, KeepsTheNewestAndTheYoung) {
  const TimePoint now = at(2024, 3, 30, 12, 0, 0);
  // With now at noon on 30 March, day(5) carries the stamp 2024-03-25T12-00-00.000.
  const auto day = [&](int days_ago) { return backupOf(now - days_ago * 24h); };
  const auto day_gz = [&](int days_ago) { return backupOf(now - days_ago * 24h, ".log.gz"); };
  struct Case {
    const char* name;
    std::vector<std::string> entries;
    std::size_t max_backups;
    std::vector<std::string> removed;
  };
  // In the .gz twin case, days 1, 2 and 3 fill the three places because both files of day 2 share
  // one, so day 4 goes. In "count first", days 1, 2 and 30 are the three newest: day 31 falls to
  // the count and day 30 then to the age.
  const std::vector<Case> cases = {
      {"five young keep the three newest",
       {day(5), day(1), day(4), day(2), day(3)},
       3,
       {day(4), day(5)}},
      {"three are not too many", {day(1), day(2), day(3)}, 3, {}},
      {"29 days old goes even alone", {day(29)}, 3, {day(29)}},
      {"27 days old stays", {day(27)}, 3, {}},
      {"a .gz twin counts as one with its .log",
       {day(1), day(2), day_gz(2), day(3), day(4)},
       3,
       {day(4)}},
      {"four files, three backups", {day(1), day_gz(1), day(2), day(3)}, 3, {}},
      {"count first, then age among the kept",
       {day(1), day(2), day(30), day(31)},
       3,
       {day(31), day(30)}},
      {"no count limit still drops the old",
       {day(1), day(2), day(3), day(4), day(40)},
       0,
       {day(40)}},
      {"others are never named",
       {"vornex.log", "vornex.log.1", "vornex-old.log", "notes.txt", day(2)},
       1,
       {}},
      {"stamps in the future push no real backup out and stay themselves",
       {backupOf(at(2200, 1, 1, 0, 0, 0)), backupOf(at(2200, 1, 2, 0, 0, 0)),
        backupOf(at(2200, 1, 3, 0, 0, 0), ".log.gz"), day(1), day(2), day(3)},
       3,
       {}},
      {"a future stamp does not shield an old backup either",
       {backupOf(now + 1h), day(1), day(2), day(3), day(4), day(40)},
       3,
       {day(4), day(40)}},
      {"a backup of this very moment is counted",
       {backupOf(now), day(1), day(2), day(3)},
       3,
       {day(3)}},
      {"old-looking non-backups stay",
       {"vornex-2001-01-01T00-00-00.000.txt", "vornex.log.1", day(1), day(2)},
       1,
       {day(2)}},
  };
  for (const auto& c : cases) {
    auto removed = backupsToRemove(c.entries, "vornex.log", c.max_backups, 28 * 24h, now);
    auto expected = c.removed;
    // Both lists are sorted because the order of the removals is not part of what is checked.
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected) << c.name;
  }
}

TEST(LogCleanupPass, RemovesOnlyOldBackupFiles) {
  testing::TempDir dir;
  const TimePoint now = at(2024, 3, 30, 12, 0, 0);
  std::vector<std::string> backups;
  // Index 0 is the newest backup, so a limit of three leaves indexes 0 to 2.
  for (int days_ago = 1; days_ago <= 5; ++days_ago) {
    backups.push_back(backupOf(now - days_ago * 24h));
    testing::writeFile(dir / backups.back(), "old\n");
  }
  // Directories are never backups, even with a backup's name and the newest stamp.
  const std::string directory = backupOf(now - 1h);
  // If this directory were counted, its stamp of an hour ago would take one of the three places
  // and backups[2] would be lost.
  std::filesystem::create_directory(dir / directory);
  for (const char* other : {"vornex.log", "vornex.log.1", "vornex-old.log"}) {
    testing::writeFile(dir / other, "keep\n");
  }

  EXPECT_EQ(removeOldBackups(dir / "vornex.log", 3, 28 * 24h, now, kNeverLate),
            CleanupPass::finished);

  std::vector<std::string> expected = {backups[0],       backups[1],   backups[2],    directory,
                                       "vornex-old.log", "vornex.log", "vornex.log.1"};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dir.entries(), expected);

  // A directory that cannot be listed is no error the caller sees.
  EXPECT_EQ(removeOldBackups(dir / "missing/vornex.log", 3, 28 * 24h, now, kNeverLate),
            CleanupPass::finished);
}

// Stopped at any point, a pass has removed only backups that the whole pass
// removes, none before its listing was whole, and a later pass finishes.
TEST(LogCleanupPass, StoppedAtAnyPointRemovesOnlyWhatTheWholePassWould) {
  const TimePoint now = at(2024, 3, 30, 12, 0, 0);
  // With now fixed, each call creates the same names, so listings of different temporary
  // directories can be compared.
  auto fill = [&](const testing::TempDir& dir) {
    for (int days_ago = 1; days_ago <= 6; ++days_ago) {
      testing::writeFile(dir / backupOf(now - days_ago * 24h), "old\n");
    }
    for (const char* other : {"vornex.log", "other.log"}) testing::writeFile(dir / other, "\n");
  };
  constexpr int kRemovals = 3;  // the three oldest of six

  std::vector<std::string> before;
  std::vector<std::string> after;
  int questions = 0;  // every time the whole pass asks whether time is up
  {
    testing::TempDir dir;
    fill(dir);
    before = dir.entries();
    auto count = [&] {
      ++questions;
      return false;
    };
    ASSERT_EQ(removeOldBackups(dir / "vornex.log", 3, 28 * 24h, now, count), CleanupPass::finished);
    after = dir.entries();
    ASSERT_EQ(after.size() + kRemovals, before.size());
  }
  ASSERT_GT(questions, kRemovals + 1) << "the listing asks too";

  // The budget is the number of times the pass is told to go on. It stays below questions, since a
  // budget equal to that would let the pass finish.
  for (int budget = 0; budget < questions; ++budget) {
    testing::TempDir dir;
    fill(dir);
    int asked = 0;
    // The old value of asked is compared, so a budget of 2 answers no, no, yes, and asked ends at
    // 3.
    auto time_is_up = [&] { return asked++ >= budget; };
    EXPECT_EQ(removeOldBackups(dir / "vornex.log", 3, 28 * 24h, now, time_is_up),
              CleanupPass::out_of_time)
        << budget;
    EXPECT_EQ(asked, budget + 1) << "nothing is asked, or done, once time is up: " << budget;
    const std::vector<std::string> left = dir.entries();
    // std::includes needs sorted ranges. Together the two checks put what is left between the full
    // listing and the result of a whole pass.
    EXPECT_TRUE(std::includes(before.begin(), before.end(), left.begin(), left.end())) << budget;
    EXPECT_TRUE(std::includes(left.begin(), left.end(), after.begin(), after.end())) << budget;
    const int removed = static_cast<int>(before.size() - left.size());
    // The last three questions each come just before one removal. If a whole pass asked 10, a
    // budget of 7 would stop it before the first removal, 8 would allow one and 9 two.
    EXPECT_EQ(removed, std::max(0, budget - (questions - kRemovals))) << budget;

    EXPECT_EQ(removeOldBackups(dir / "vornex.log", 3, 28 * 24h, now, kNeverLate),
              CleanupPass::finished);
    EXPECT_EQ(dir.entries(), after) << budget;
  }
}

}  // namespace
}  // namespace vornex
