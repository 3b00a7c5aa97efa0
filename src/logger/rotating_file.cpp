#include "src/logger/rotating_file.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "src/base/sys.hpp"

namespace vornex {

namespace {

constexpr mode_t kDirectoryMode = 0755;
// The log may hold command lines with secrets in them: its owner writes it,
// the group that reads a system's logs (adm on Debian) reads it, nobody else.
constexpr mode_t kNewFileMode = 0640;
constexpr const char* kLogReadersGroup = "adm";

// Creates path and any missing parents; an existing directory is fine.
Status makeDirectories(const std::string& path, mode_t mode) {
  struct stat status;
  if (::stat(path.c_str(), &status) == 0) {
    if (S_ISDIR(status.st_mode)) return Status::success();
    return sys::systemError("mkdir", path, ENOTDIR);
  }
  std::string_view trimmed = path;
  while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.remove_suffix(1);
  const std::size_t slash = trimmed.rfind('/');
  if (slash != std::string_view::npos && slash > 0) {
    Status parent = makeDirectories(std::string(trimmed.substr(0, slash)), mode);
    if (!parent) return parent;
  }
  if (::mkdir(path.c_str(), mode) != 0) {
    const int err = errno;
    // Someone else may have made it meanwhile.
    if (::lstat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) return Status::success();
    return sys::systemError("mkdir", path, err);
  }
  return Status::success();
}

int openFile(const std::string& path, int flags, mode_t mode) {
  return sys::retryOnInterrupt([&] { return ::open(path.c_str(), flags | O_CLOEXEC, mode); });
}

// The launcher runs as root and writes in a directory that others may be
// able to write to, so what it finds at the log path is never trusted: a
// symbolic link would have it append to (or, at rotation, hand over) a file
// of someone else's choosing, a FIFO would block it, a device would receive
// its lines, and a hard link would make another file's name a log file.
constexpr int kLogOpenFlags = O_WRONLY | O_APPEND | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;

struct OpenedLogFile {
  UniqueFd fd;
  std::uint64_t size = 0;
  std::optional<Error> error;  // with fd invalid
  bool refused = false;        // something other than a plain file is at the path
  bool absent = false;         // nothing at the path when it was opened
};

OpenedLogFile refusal(const std::string& path, std::string_view reason) {
  return {UniqueFd(), 0, Error("open " + path + ": " + std::string(reason)), true};
}

// Why a file of this status is no log file; nothing for a plain file.
std::optional<std::string> refusalReason(const struct stat& status) {
  if (S_ISLNK(status.st_mode)) return "a symbolic link";
  if (S_ISDIR(status.st_mode)) return "a directory";
  if (!S_ISREG(status.st_mode)) return "not a regular file";
  if (status.st_nlink != 1) return "a file with " + std::to_string(status.st_nlink) + " links";
  return std::nullopt;
}

// Takes fd as the log file if it is a regular file with no other name, and
// makes it blocking again (O_NONBLOCK was only for the open itself).
OpenedLogFile acceptLogFile(UniqueFd fd, const std::string& path) {
  struct stat status;
  if (::fstat(fd.get(), &status) != 0) {
    return {UniqueFd(), 0, sys::systemError("stat", path, errno), false};
  }
  if (auto reason = refusalReason(status)) return refusal(path, *reason);
  const int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) {
    return {UniqueFd(), 0, sys::systemError("fcntl", path, errno), false};
  }
  return {std::move(fd), static_cast<std::uint64_t>(status.st_size), std::nullopt, false};
}

// Opens the file at path for appending, the careful way above.
OpenedLogFile openLogFile(const std::string& path) {
  UniqueFd fd(openFile(path, kLogOpenFlags, 0));
  if (!fd.valid()) {
    const int err = errno;
    if (err == ELOOP) return refusal(path, "a symbolic link");
    // A FIFO that nobody reads, a socket, a device without its driver.
    if (err == ENXIO) return refusal(path, "not a regular file");
    return {UniqueFd(), 0, sys::systemError("open", path, err), false, err == ENOENT};
  }
  return acceptLogFile(std::move(fd), path);
}

// Who the new file belongs to: the file it replaces, or the launcher.
struct Ownership {
  mode_t mode;
  uid_t uid;
  gid_t gid;
  bool first = false;  // no file to take after: the launcher's own choice
};

// A first log file: the launcher's, group adm where that group exists (root's
// otherwise), mode 0640 whatever the file-creation mask.
Ownership firstOwnership() {
  gid_t group = 0;
  struct group entry;
  struct group* found = nullptr;
  char buffer[4096];
  if (::getgrnam_r(kLogReadersGroup, &entry, buffer, sizeof buffer, &found) == 0 &&
      found != nullptr) {
    group = found->gr_gid;
  }
  return Ownership{kNewFileMode, ::geteuid(), group, true};
}

// Makes a new log file at path, or, when another launcher has made one
// there meanwhile, opens that one the careful way.  Never follows a link and
// never truncates.  With an owner, the new file gets exactly that mode, owner
// and group, set on the descriptor so that no name swapped in meanwhile gets
// them instead.
OpenedLogFile makeLogFile(const std::string& path, const std::optional<Ownership>& owner) {
  // The file another launcher made may be moved aside by a third before it
  // is opened here: then the name is free again, and the next try makes it.
  constexpr int kAttempts = 100;
  UniqueFd fd;
  for (int attempt = 0; attempt < kAttempts && !fd.valid(); ++attempt) {
    fd = UniqueFd(openFile(path, kLogOpenFlags | O_CREAT | O_EXCL, owner ? owner->mode : 0600));
    if (fd.valid()) break;
    const int err = errno;
    if (err != EEXIST) return {UniqueFd(), 0, sys::systemError("open", path, err), false};
    OpenedLogFile theirs = openLogFile(path);
    if (!theirs.absent || attempt + 1 == kAttempts) return theirs;
  }
  if (owner) {
    struct stat made;
    if (::fstat(fd.get(), &made) != 0) {
      return {UniqueFd(), 0, sys::systemError("stat", path, errno), false};
    }
    // Only a change is asked for: a launcher that is not root may make a
    // file it already owns, but may not give one away.  A first file whose
    // group cannot be given (not root, not in adm) keeps the caller's.
    if ((made.st_uid != owner->uid || made.st_gid != owner->gid) &&
        ::fchown(fd.get(), owner->uid, owner->gid) != 0 && !owner->first) {
      return {UniqueFd(), 0, sys::systemError("chown", path, errno), false};
    }
    // After the chown, which may clear bits, and past the file-creation mask.
    if (::fchmod(fd.get(), owner->mode) != 0) {
      return {UniqueFd(), 0, sys::systemError("chmod", path, errno), false};
    }
  }
  return acceptLogFile(std::move(fd), path);
}

// Outcome of moving the log file to a backup name.
enum class MoveAside { moved, gone };

// Renames path to a backup name of the current time without ever replacing
// a backup: launchers that rotate in the same millisecond would otherwise
// reach for the same name and the second rename would delete the first
// one's lines.  On a clash it waits for the clock to give a new name.  The
// file being gone already means another writer moved it aside.
Result<MoveAside> moveAside(const std::string& path, const RotatingFileWriter::Clock& clock) {
  constexpr int kAttempts = 200;
  std::string backup;
  for (int attempt = 0; attempt < kAttempts; ++attempt) {
    backup = backupName(path, clock());
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, backup.c_str(), RENAME_NOREPLACE) == 0) {
      return MoveAside::moved;
    }
    const int err = errno;
    if (err == ENOENT) return MoveAside::gone;
    if (err == EINVAL || err == ENOSYS) {
      // A file system that cannot refuse to replace: a plain rename.
      if (::rename(path.c_str(), backup.c_str()) == 0) return MoveAside::moved;
      if (errno == ENOENT) return MoveAside::gone;
      return sys::systemError("rename", path + " " + backup, errno);
    }
    if (err != EEXIST) return sys::systemError("rename", path + " " + backup, err);
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return sys::systemError("rename", path + " " + backup, EEXIST);
}

// The names of the entries of directory that are not directories themselves
// (a symbolic link counts as what it is, not as what it points to), none of a
// directory that cannot be read; nothing when time_is_up says so before the
// last entry.  A huge directory is what could make a pass overrun its time,
// so the time is checked before each entry.
std::optional<std::vector<std::string>> listNonDirectories(
    const std::string& directory, const std::function<bool()>& time_is_up) {
  std::vector<std::string> names;
  const int fd = openFile(directory, O_RDONLY | O_DIRECTORY, 0);
  if (fd < 0) return names;
  DIR* stream = ::fdopendir(fd);
  if (stream == nullptr) {
    ::close(fd);
    return names;
  }
  const std::unique_ptr<DIR, int (*)(DIR*)> closer(stream, ::closedir);
  for (;;) {
    if (time_is_up()) return std::nullopt;
    const struct dirent* entry = ::readdir(stream);
    if (entry == nullptr) break;
    bool is_directory = entry->d_type == DT_DIR;
    if (entry->d_type == DT_UNKNOWN) {
      struct stat status;
      is_directory = ::fstatat(fd, entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                     S_ISDIR(status.st_mode);
    }
    if (!is_directory) names.emplace_back(entry->d_name);
  }
  return names;
}

}  // namespace

CleanupPass removeOldBackups(const std::string& log_path, std::size_t max_backups,
                             std::chrono::system_clock::duration max_age, TimePoint now,
                             const std::function<bool()>& time_is_up) {
  const std::string directory = directoryOf(log_path);
  // The decision needs every name (the count keeps the newest), so a listing
  // cut short removes nothing.
  const auto names = listNonDirectories(directory, time_is_up);
  if (!names) return CleanupPass::out_of_time;
  for (const std::string& name :
       backupsToRemove(*names, baseNameOf(log_path), max_backups, max_age, now)) {
    if (time_is_up()) return CleanupPass::out_of_time;
    (void)::unlink(joinPath(directory, name).c_str());
  }
  return CleanupPass::finished;
}

RotatingFileWriter::RotatingFileWriter(std::string path, std::uint64_t max_bytes,
                                       std::size_t max_backups,
                                       std::chrono::system_clock::duration max_age, Clock clock,
                                       std::function<void()> after_move_aside)
    : path_(std::move(path)),
      max_bytes_(max_bytes),
      max_backups_(max_backups),
      max_age_(max_age),
      clock_(std::move(clock)),
      after_move_aside_(std::move(after_move_aside)) {}

Result<std::size_t> RotatingFileWriter::write(Level /*level*/, std::string_view line) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (line.size() > max_bytes_) {
    return Error("write length " + std::to_string(line.size()) + " exceeds maximum file size " +
                 std::to_string(max_bytes_));
  }
  if (!file_.valid()) {
    Status opened = openExistingOrNew(line.size());
    if (!opened) return opened.error();
  }
  if (counted_bytes_ + line.size() > max_bytes_) {
    Status rotated = rotate();
    if (!rotated) return rotated.error();
  }
  std::size_t written = 0;
  Status status = sys::writeAll(file_.get(), line, &written);
  // Bytes that reached the file count even when the write failed part way.
  counted_bytes_ += written;
  if (!status) return status.error().wrapped("write " + path_);
  return written;
}

Status RotatingFileWriter::openExistingOrNew(std::size_t line_length) {
  // Backups may have piled up since the last run that got to its pass.
  cleanup_pending_.store(true, std::memory_order_relaxed);
  struct stat status;
  if (::lstat(path_.c_str(), &status) != 0) {
    const int err = errno;
    // Another launcher may make the file in the meantime; it is then
    // appended to, as if it had been there, never moved aside at once.
    if (err == ENOENT) return openNew(/*move_existing=*/false);
    return sys::systemError("stat", path_, err).wrapped("error getting log file info");
  }
  // Something that is no plain file is left where it is: moved aside, it
  // would pass for a backup.  The line goes to standard error only.
  if (auto reason = refusalReason(status)) return *refusal(path_, *reason).error;
  OpenedLogFile opened = openLogFile(path_);
  if (opened.refused) return *opened.error;
  // A file we may not append to is moved aside rather than given up on.
  if (!opened.fd.valid()) return openNew();
  // At the first open the file's real size is known, so a line that would
  // fill it exactly already rotates; later writes compare with > instead.
  if (opened.size + line_length >= max_bytes_) return rotate();
  file_ = std::move(opened.fd);
  counted_bytes_ = opened.size;
  return Status::success();
}

Status RotatingFileWriter::rotate() {
  if (const int err = file_.reset(); err != 0) return sys::systemError("close", path_, err);
  Status opened = openNew();
  if (!opened) return opened;
  cleanup_pending_.store(true, std::memory_order_relaxed);
  return Status::success();
}

Status RotatingFileWriter::openNew(bool move_existing) {
  Status made = makeDirectories(directoryOf(path_), kDirectoryMode);
  if (!made) return made.error().wrapped("can't make directories for new logfile");

  std::optional<Ownership> owner;
  struct stat status;
  // Only a plain file is moved aside; anything else at the path is refused
  // below when the new file cannot be made past it.
  if (move_existing && ::lstat(path_.c_str(), &status) == 0 && !refusalReason(status)) {
    Result<MoveAside> moved = moveAside(path_, clock_);
    if (!moved) return moved.error().wrapped("can't rename log file");
    // The new file keeps the old file's owner and group, so a file that root
    // rotates stays writable for whoever could write it before, and its mode
    // less what others could do with it: the log is no one else's to read.
    owner = Ownership{static_cast<mode_t>(status.st_mode & 0770), status.st_uid, status.st_gid};
    if (after_move_aside_) after_move_aside_();
  }

  // O_APPEND although the file is new: other launcher processes write to the
  // same file, and without it each would write at its own offset and
  // overwrite the lines of the others.  For the same reason no truncation,
  // and the count starts from what they may have written already.
  OpenedLogFile opened = makeLogFile(path_, owner ? owner : firstOwnership());
  if (!opened.fd.valid()) {
    // The file that takes a moved one's place fails with the system's word
    // alone; a first file says what it was for.
    if (owner) return *opened.error;
    return opened.error->wrapped("can't open new logfile");
  }
  file_ = std::move(opened.fd);
  counted_bytes_ = opened.size;
  return Status::success();
}

void RotatingFileWriter::finishPending(std::chrono::milliseconds wait) {
  // Taken, so that two callers never make the same pass at once.
  if (!cleanup_pending_.exchange(false, std::memory_order_relaxed)) return;
  const auto deadline = std::chrono::steady_clock::now() + wait;
  const CleanupPass pass = removeOldBackups(path_, max_backups_, max_age_, clock_(), [deadline] {
    return std::chrono::steady_clock::now() >= deadline;
  });
  // What the time did not allow stays for a later call, or for the next run
  // that logs.
  if (pass == CleanupPass::out_of_time) cleanup_pending_.store(true, std::memory_order_relaxed);
}

}  // namespace vornex
