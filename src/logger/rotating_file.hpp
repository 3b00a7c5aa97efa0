#pragma once
// The size-rotating log file.  Lines are appended to one file; a line that
// would take the file past max_bytes first moves it to a backup stamped with
// the UTC time and starts a new one.  The first open and each rotation leave a
// cleanup pass pending, which finishPending makes on the caller's thread: it
// removes backups beyond max_backups and older than max_age.  The writer never
// starts a thread.  Nothing is buffered, and nothing is opened or created
// before the first line arrives.  Only a regular file with one link is ever
// written: a symbolic link, a FIFO, a device or a hard link at the path is
// refused (the write fails) and left where it is.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "src/base/result.hpp"
#include "src/base/unique_fd.hpp"
#include "src/logger/backups.hpp"
#include "src/logger/log.hpp"

namespace vornex {

class RotatingFileWriter final : public Sink {
 public:
  // The time used for backup names and for the age of backups.
  using Clock = std::function<TimePoint()>;

  // after_move_aside runs right after the full file has been renamed and
  // before the new one is made: tests act there as another process would.
  RotatingFileWriter(std::string path, std::uint64_t max_bytes, std::size_t max_backups,
                     std::chrono::system_clock::duration max_age,
                     Clock clock = std::chrono::system_clock::now,
                     std::function<void()> after_move_aside = {});
  RotatingFileWriter(const RotatingFileWriter&) = delete;
  RotatingFileWriter& operator=(const RotatingFileWriter&) = delete;

  // Appends line in one write, rotating first when needed.  Safe to call from
  // several threads: lines never interleave in the file.
  Result<std::size_t> write(Level level, std::string_view line) override;

  // Makes the pending cleanup pass, if any, and stops between directory
  // entries once wait has passed; the pass then stays pending.
  void finishPending(std::chrono::milliseconds wait) override;

 private:
  Status openExistingOrNew(std::size_t line_length);
  Status rotate();
  // move_existing: a file at the path is moved aside as a backup first.
  Status openNew(bool move_existing = true);

  const std::string path_;
  const std::uint64_t max_bytes_;
  const std::size_t max_backups_;
  const std::chrono::system_clock::duration max_age_;
  const Clock clock_;
  const std::function<void()> after_move_aside_;

  std::mutex mutex_;  // over file_ and counted_bytes_, held for a whole write
  UniqueFd file_;
  std::uint64_t counted_bytes_ = 0;

  // Set by the first open and by rotations, taken by finishPending.
  std::atomic<bool> cleanup_pending_{false};
};

enum class CleanupPass { finished, out_of_time };

// One cleanup pass over the directory of log_path: removes the backups that
// backupsToRemove names, as of now.  time_is_up is asked before each entry
// read and each removal; once it says yes the pass stops there, and a pass
// stopped before the listing is whole removes nothing.  Failures are ignored.
CleanupPass removeOldBackups(const std::string& log_path, std::size_t max_backups,
                             std::chrono::system_clock::duration max_age, TimePoint now,
                             const std::function<bool()>& time_is_up);

}  // namespace vornex
