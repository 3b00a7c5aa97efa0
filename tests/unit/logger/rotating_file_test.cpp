#include "src/logger/rotating_file.hpp"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <boost/json.hpp>
#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "logger/test_support.hpp"

namespace vornex {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;
using testing::readFile;
using testing::TempDir;
using testing::writeFile;

const TimePoint kStart = sys_days(year{2024} / 3 / 5) + 15h + 4min + 9s + 123ms;
constexpr auto kLongAge = 24h * 365 * 100;

// A clock that moves on by a millisecond at each reading, so that no two
// rotations share a backup name.
RotatingFileWriter::Clock steppingClock() {
  auto ticks = std::make_shared<std::atomic<int>>(0);
  return [ticks] { return kStart + milliseconds(ticks->fetch_add(1)); };
}

RotatingFileWriter::Clock fixedClock(TimePoint when = kStart) {
  return [when] { return when; };
}

std::string lineOf(std::size_t length, char fill = 'x') {
  std::string line(length - 1, fill);
  return line + '\n';
}

// "p3-17..": a tag, two numbers and some padding.  Built by appending: GCC 12
// at -O3 inlines `"p" + std::to_string(p) + ...` into a memcpy that it then
// falsely reports as overlapping (-Wrestrict), which fails a Release build.
std::string lineName(char tag, int first, int second, int padding = 0) {
  std::string name(1, tag);
  name += std::to_string(first);
  name += '-';
  name += std::to_string(second);
  name.append(static_cast<std::size_t>(padding), '.');
  return name;
}

std::vector<std::string> backupsIn(const TempDir& dir) {
  std::vector<std::string> backups;
  for (const auto& name : dir.entries()) {
    if (backupTime(name, "vornex.log")) backups.push_back(name);
  }
  return backups;
}

// One write made in a child process that is killed after 10 s, so that a
// writer that blocks (opening a FIFO that nobody reads) fails the test
// instead of hanging it.  before_write runs in the child first.
struct ChildWrite {
  bool finished = false;  // ended on its own, not killed
  bool ok = false;
  std::string error;  // the write's error text
};

ChildWrite writeInChild(RotatingFileWriter& writer, std::string_view line,
                        const std::function<void()>& before_write = {}) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return {};
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    ::alarm(10);
    if (before_write) before_write();
    auto written = writer.write(Level::warn, line);
    const std::string report = written.ok() ? "ok" : "error:" + written.error().text();
    [[maybe_unused]] auto ignored = ::write(fds[1], report.data(), report.size());
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string report;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fds[0], buffer, sizeof buffer)) > 0) report.append(buffer, n);
  ::close(fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ChildWrite result;
  result.finished = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  result.ok = report == "ok";
  if (report.starts_with("error:")) result.error = report.substr(6);
  return result;
}

struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  mode_t mode = 0;  // type and permission bits
  uid_t uid = 0;
  gid_t gid = 0;
  bool operator==(const FileIdentity&) const = default;
};

// The entry itself, not what a link points to.
FileIdentity identityOf(const std::string& path) {
  struct stat status;
  if (::lstat(path.c_str(), &status) != 0) return {};
  return {status.st_dev, status.st_ino, status.st_mode, status.st_uid, status.st_gid};
}

// Reads whatever a FIFO holds without waiting.
std::string drainFifo(int fd) {
  std::string content;
  char buffer[4096];
  ssize_t n;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0) content.append(buffer, n);
  return content;
}

// What can be found at the log path instead of a log file.  The launcher
// runs as root and writes in /var/log: it must never write through a link
// (into a file of someone else's choosing), block on a FIFO, or write into a
// file that has another name.  The line is refused, and the thing is left
// as it was, never moved aside to pass for a backup.
struct Intruder {
  const char* name;
  std::string reason;
  std::function<void(const TempDir&, const std::string& path)> plant;
};

std::vector<Intruder> intruders() {
  return {
      {"link to root's private file", "a symbolic link",
       [](const TempDir& dir, const std::string& path) {
         std::filesystem::create_symlink(dir / "private", path);
       }},
      {"dangling link", "a symbolic link",
       [](const TempDir& dir, const std::string& path) {
         std::filesystem::create_symlink(dir / "made-through-the-link", path);
       }},
      {"hard link to root's private file", "a file with 2 links",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(::link((dir / "private").c_str(), path.c_str()), 0);
       }},
      {"FIFO that nobody reads", "not a regular file",
       [](const TempDir&, const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0); }},
      {"FIFO with a reader", "not a regular file",
       [](const TempDir& dir, const std::string& path) {
         ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0);
         // Opened by the test before the write, read after it.
         std::filesystem::create_symlink(path, dir / "reader");
       }},
  };
}

// A private file of root's, as a link would point at it.
void writePrivateFile(const TempDir& dir) {
  writeFile(dir / "private", "secret\n");
  ASSERT_EQ(::chmod((dir / "private").c_str(), 0600), 0);
}

void expectIntruderUntouched(const TempDir& dir, const FileIdentity& private_file,
                             const std::string& name) {
  EXPECT_EQ(readFile(dir / "private"), "secret\n") << name;
  EXPECT_EQ(identityOf(dir / "private"), private_file) << name;
  EXPECT_FALSE(std::filesystem::exists(dir / "made-through-the-link")) << name;
}

TEST(LogRotatingFile, FirstOpenRefusesWhatIsNoPlainFile) {
  for (const Intruder& intruder : intruders()) {
    TempDir dir;
    writePrivateFile(dir);
    const FileIdentity private_file = identityOf(dir / "private");
    const std::string path = dir / "vornex.log";
    intruder.plant(dir, path);
    const FileIdentity planted = identityOf(path);
    UniqueFd reader;
    if (std::filesystem::is_symlink(dir / "reader")) {
      reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    }
    RotatingFileWriter writer(path, 100, 3, kLongAge, fixedClock());

    const ChildWrite written = writeInChild(writer, "line\n");

    ASSERT_TRUE(written.finished) << intruder.name << ": the write blocked";
    EXPECT_FALSE(written.ok) << intruder.name;
    EXPECT_EQ(written.error, "open " + path + ": " + intruder.reason) << intruder.name;
    EXPECT_EQ(identityOf(path), planted) << intruder.name << ": left where it was";
    EXPECT_TRUE(backupsIn(dir).empty()) << intruder.name;
    expectIntruderUntouched(dir, private_file, intruder.name);
    if (reader.valid()) {
      EXPECT_EQ(drainFifo(reader.get()), "") << intruder.name;
    }
  }
}

// Root rotates a file that another user owns: between moving it aside and
// making the new file, a link planted at the path must neither receive the
// lines nor be given to that user.
TEST(LogRotatingFile, RotationRefusesWhatIsPlantedAfterTheMoveAside) {
  for (const Intruder& intruder : intruders()) {
    TempDir dir;
    writePrivateFile(dir);
    const FileIdentity private_file = identityOf(dir / "private");
    const std::string path = dir / "vornex.log";
    UniqueFd reader;
    RotatingFileWriter writer(path, 10, 100, kLongAge, steppingClock(), [&] {
      intruder.plant(dir, path);
      if (std::filesystem::is_symlink(dir / "reader")) {
        reader.reset(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
      }
    });
    ASSERT_TRUE(writer.write(Level::warn, lineOf(8, 'a')).ok());
    ASSERT_EQ(::chmod(path.c_str(), 0640), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
    }

    const ChildWrite written = writeInChild(writer, lineOf(8, 'b'));  // rotates

    ASSERT_TRUE(written.finished) << intruder.name << ": the write blocked";
    EXPECT_FALSE(written.ok) << intruder.name;
    EXPECT_EQ(written.error, "open " + path + ": " + intruder.reason) << intruder.name;
    ASSERT_EQ(backupsIn(dir).size(), 1u) << intruder.name;
    EXPECT_EQ(readFile(dir / backupsIn(dir)[0]), lineOf(8, 'a')) << intruder.name;
    expectIntruderUntouched(dir, private_file, intruder.name);
    if (reader.valid()) {
      EXPECT_EQ(drainFifo(reader.get()), "") << intruder.name;
    }
  }
}

// Another launcher made the new file first: it is appended to, not replaced,
// and keeps the owner its maker gave it.
TEST(LogRotatingFile, RotationAppendsToTheNewFileAnotherLauncherMade) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  RotatingFileWriter writer(path, 10, 100, kLongAge, steppingClock(),
                            [&] { writeFile(path, "theirs\n"); });
  ASSERT_TRUE(writer.write(Level::warn, lineOf(8, 'a')).ok());
  ASSERT_TRUE(writer.write(Level::warn, lineOf(8, 'b')).ok());
  EXPECT_EQ(readFile(path), "theirs\n" + lineOf(8, 'b'));
  EXPECT_EQ(backupsIn(dir).size(), 1u);
}

// What the user sees when a link is found: the line on standard error and
// the complaint after it.
TEST(LogRotatingFile, RefusedFileStillLetsTheLineReachStandardError) {
  TempDir dir;
  writePrivateFile(dir);
  const std::string path = dir / "vornex.log";
  std::filesystem::create_symlink(dir / "private", path);
  std::atomic<int> threshold(static_cast<int>(Level::warn));
  testing::Pipe stderr_pipe;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<RotatingFileWriter>(path, 1000, 3, kLongAge));
  sinks.push_back(std::make_unique<FdSink>(stderr_pipe.writeEnd()));
  Logger logger(
      std::move(sinks), &threshold, [] { return std::string("2024-03-05 17:04:09"); },
      stderr_pipe.writeEnd());

  logger.warn().msg("to stderr only");

  EXPECT_EQ(stderr_pipe.drain(),
            "{\"level\":\"warn\",\"time\":\"2024-03-05 17:04:09\",\"message\":\"to stderr "
            "only\"}\nvornex: could not write event: open " +
                path + ": a symbolic link\n");
  EXPECT_EQ(readFile(dir / "private"), "secret\n");
}

TEST(LogRotatingFile, FirstOpenRotatesWhenTheFileWouldReachTheMaximum) {
  struct Case {
    std::size_t existing;  // bytes already in the file; 0 means no file
    std::size_t line;
    bool rotated;
  };
  const std::vector<Case> cases = {
      {60, 39, false}, {60, 40, true}, {60, 41, true}, {0, 100, false}, {100, 1, true},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = dir / "vornex.log";
    const std::string old_content = c.existing ? lineOf(c.existing, 'o') : "";
    if (c.existing) writeFile(path, old_content);
    RotatingFileWriter writer(path, 100, 100, kLongAge, fixedClock());
    const std::string line = lineOf(c.line);

    auto written = writer.write(Level::warn, line);

    ASSERT_TRUE(written.ok()) << written.error().text();
    EXPECT_EQ(*written, c.line);
    const std::string name = "S=" + std::to_string(c.existing) + " L=" + std::to_string(c.line);
    if (c.rotated) {
      EXPECT_EQ(readFile(path), line) << name;
      EXPECT_EQ(readFile(dir / "vornex-2024-03-05T15-04-09.123.log"), old_content) << name;
    } else {
      EXPECT_EQ(readFile(path), old_content + line) << name;
      EXPECT_TRUE(backupsIn(dir).empty()) << name;
    }
  }
}

TEST(LogRotatingFile, LaterLinesRotateOnlyBeyondTheMaximum) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  RotatingFileWriter writer(path, 100, 100, kLongAge, steppingClock());
  ASSERT_TRUE(writer.write(Level::warn, lineOf(60, 'a')).ok());
  ASSERT_TRUE(writer.write(Level::warn, lineOf(40, 'b')).ok());  // exactly 100
  EXPECT_EQ(readFile(path), lineOf(60, 'a') + lineOf(40, 'b'));
  EXPECT_TRUE(backupsIn(dir).empty());

  ASSERT_TRUE(writer.write(Level::warn, lineOf(1, 'c')).ok());  // 101 would be too many
  ASSERT_EQ(backupsIn(dir).size(), 1u);
  EXPECT_EQ(readFile(dir / backupsIn(dir)[0]), lineOf(60, 'a') + lineOf(40, 'b'));
  EXPECT_EQ(readFile(path), lineOf(1, 'c'));
}

TEST(LogRotatingFile, RefusesALineLongerThanTheMaximum) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  RotatingFileWriter writer(path, 10, 3, kLongAge);
  auto refused = writer.write(Level::warn, lineOf(11));
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(), "write length 11 exceeds maximum file size 10");
  EXPECT_TRUE(dir.entries().empty()) << "refused before the file is opened";
  EXPECT_TRUE(writer.write(Level::warn, lineOf(10)).ok());

  RotatingFileWriter production_sized(dir / "big.log", 104857600, 3, kLongAge);
  auto too_big = production_sized.write(Level::warn, std::string(104857601, 'x'));
  ASSERT_FALSE(too_big.ok());
  EXPECT_EQ(too_big.error().text(), "write length 104857601 exceeds maximum file size 104857600");
}

TEST(LogRotatingFile, RefusedLineStillReachesStandardErrorThenTheComplaint) {
  TempDir dir;
  std::atomic<int> threshold(static_cast<int>(Level::warn));
  testing::Pipe stderr_pipe;
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<RotatingFileWriter>(dir / "vornex.log", 60, 3, kLongAge));
  sinks.push_back(std::make_unique<FdSink>(stderr_pipe.writeEnd()));
  Logger logger(
      std::move(sinks), &threshold, [] { return std::string("2024-03-05 17:04:09"); },
      stderr_pipe.writeEnd());

  logger.warn().msg(std::string(40, 'm'));

  const std::string line = R"({"level":"warn","time":"2024-03-05 17:04:09","message":")" +
                           std::string(40, 'm') + "\"}\n";
  EXPECT_EQ(stderr_pipe.drain(), line + "vornex: could not write event: write length " +
                                     std::to_string(line.size()) +
                                     " exceeds maximum file size 60\n");
}

TEST(LogRotatingFile, BackupIsNamedInUtcWhileLinesCarryLocalTime) {
  testing::ScopedEnv zone("TZ", "EET-2");
  TempDir dir;
  const std::string path = dir / "vornex.log";
  writeFile(path, lineOf(90, 'o'));
  std::atomic<int> threshold(static_cast<int>(Level::warn));
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::make_unique<RotatingFileWriter>(path, 100, 3, kLongAge, fixedClock()));
  Logger logger(std::move(sinks), &threshold, [] { return localTimestamp(kStart); });

  logger.warn().msg("rotates");

  EXPECT_EQ(readFile(dir / "vornex-2024-03-05T15-04-09.123.log"), lineOf(90, 'o'));
  EXPECT_EQ(readFile(path),
            "{\"level\":\"warn\",\"time\":\"2024-03-05 17:04:09\",\"message\":\"rotates\"}\n");
}

// Sets the file-creation mask for the scope.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : old_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(old_); }

 private:
  mode_t old_;
};

mode_t modeOf(const std::string& path) {
  struct stat status;
  return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

TEST(LogRotatingFile, NewFileGetsMissingDirectoriesAndTheOldFilesModeAndOwner) {
  TempDir dir;
  ScopedUmask umask(022);
  const std::string path = dir / "a/b/vornex.log";
  RotatingFileWriter writer(path, 10, 3, kLongAge, steppingClock());
  ASSERT_TRUE(writer.write(Level::warn, lineOf(8)).ok());
  EXPECT_TRUE(std::filesystem::is_directory(dir / "a/b"));
  // Searchable by everybody: a member of docker who is not root reads the log.
  EXPECT_EQ(modeOf(dir / "a"), 0755u);
  EXPECT_EQ(modeOf(dir / "a/b"), 0755u);
  // The log is no one else's to read, whatever the file-creation mask; the
  // group that reads a system's logs does.
  EXPECT_EQ(modeOf(path), 0640u);
  if (::geteuid() == 0) {
    struct group* adm = ::getgrnam("adm");
    struct stat made;
    ASSERT_EQ(::stat(path.c_str(), &made), 0);
    EXPECT_EQ(made.st_gid, adm != nullptr ? adm->gr_gid : 0u);
  }
  EXPECT_EQ(readFile(path), lineOf(8));

  // A rotation keeps the old file's owner and group, and its mode less what
  // others may do.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  ASSERT_TRUE(writer.write(Level::warn, lineOf(8)).ok());  // rotates
  EXPECT_EQ(modeOf(path), 0660u);

  ASSERT_EQ(::chmod(path.c_str(), 0600), 0);
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 1234, 5678), 0);
  }
  ASSERT_TRUE(writer.write(Level::warn, lineOf(8)).ok());  // rotates

  struct stat status;
  ASSERT_EQ(::stat(path.c_str(), &status), 0);
  EXPECT_EQ(status.st_mode & 0777, 0600u);
  if (::geteuid() == 0) {
    EXPECT_EQ(status.st_uid, 1234u);
    EXPECT_EQ(status.st_gid, 5678u);
  }
  EXPECT_EQ(readFile(path), lineOf(8));
}

TEST(LogRotatingFile, FileThatCannotBeAppendedToIsMovedAside) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  constexpr uid_t kNobody = 65534;
  writeFile(path, "kept\n");
  ASSERT_EQ(::chmod(path.c_str(), 0444), 0);
  // Root may write any file: the write is made as another user, who owns
  // the read-only file and may write in the directory.
  const bool as_root = ::geteuid() == 0;
  if (as_root) {
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    ASSERT_EQ(::chown(path.c_str(), kNobody, kNobody), 0);
  }
  RotatingFileWriter writer(path, 100, 3, kLongAge, fixedClock());

  const ChildWrite written = writeInChild(writer, "line\n", [as_root] {
    if (as_root && (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
                    ::setresuid(kNobody, kNobody, kNobody) != 0)) {
      ::_exit(3);
    }
  });

  ASSERT_TRUE(written.finished);
  ASSERT_TRUE(written.ok) << written.error;
  EXPECT_EQ(readFile(path), "line\n");
  EXPECT_EQ(modeOf(path), 0440u) << "the new file keeps the old one's mode, less others' bits";
  EXPECT_EQ(readFile(dir / "vornex-2024-03-05T15-04-09.123.log"), "kept\n");
}

TEST(LogRotatingFile, FailuresCarryTheirErrorTexts) {
  struct Case {
    const char* name;
    std::function<std::string(const TempDir&)> prepare;  // returns the log path
    std::function<std::string(const std::string&)> error;
  };
  const std::string backup = "vornex-2024-03-05T15-04-09.123.log";
  const std::vector<Case> cases = {
      {"status query fails",
       [](const TempDir& dir) {
         writeFile(dir / "file", "");
         return dir / "file/vornex.log";
       },
       [](const std::string& path) {
         return "error getting log file info: stat " + path + ": not a directory";
       }},
      {"directory cannot be made",
       [](const TempDir& dir) {
         // A dangling link where the directory should be.
         std::filesystem::create_symlink(dir / "nowhere/logs", dir / "logs");
         return dir / "logs/vornex.log";
       },
       [](const std::string& path) {
         return "can't make directories for new logfile: mkdir " + directoryOf(path) +
                ": file exists";
       }},
      {"a link at the path is never followed",
       [](const TempDir& dir) {
         std::filesystem::create_symlink("/dev/full", dir / "vornex.log");
         return dir / "vornex.log";
       },
       [](const std::string& path) { return "open " + path + ": a symbolic link"; }},
      {"backup name stays taken",
       [&](const TempDir& dir) {
         // The file is full, so the first line moves it aside.  The clock
         // stands still, so the name never frees up; the backup in the way
         // is never replaced.
         writeFile(dir / "vornex.log", lineOf(100));
         writeFile(dir / backup, "in the way\n");
         return dir / "vornex.log";
       },
       [&](const std::string& path) {
         return "can't rename log file: rename " + path + " " + directoryOf(path) + "/" + backup +
                ": file exists";
       }},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string path = c.prepare(dir);
    RotatingFileWriter writer(path, 100, 3, kLongAge, fixedClock());
    for (int attempt = 0; attempt < 2; ++attempt) {  // every line tries again
      auto written = writer.write(Level::warn, "line\n");
      ASSERT_FALSE(written.ok()) << c.name;
      EXPECT_EQ(written.error().text(), c.error(path)) << c.name;
    }
  }
}

TEST(LogRotatingFile, NextLineRetriesAfterAFailedFirstOpen) {
  TempDir dir;
  writeFile(dir / "logs", "");
  RotatingFileWriter writer(dir / "logs/vornex.log", 100, 3, kLongAge);
  ASSERT_FALSE(writer.write(Level::warn, "first\n").ok());
  std::filesystem::remove(dir / "logs");
  ASSERT_TRUE(writer.write(Level::warn, "second\n").ok());
  EXPECT_EQ(readFile(dir / "logs/vornex.log"), "second\n");
}

// Limits the size of files this process may write, as a full file system would.
class ScopedFileSizeLimit {
 public:
  explicit ScopedFileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_limit_);
    old_handler_ = ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit limit = old_limit_;
    limit.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &limit);
  }
  ~ScopedFileSizeLimit() {
    ::setrlimit(RLIMIT_FSIZE, &old_limit_);
    ::signal(SIGXFSZ, old_handler_);
  }

 private:
  struct rlimit old_limit_;
  sighandler_t old_handler_;
};

TEST(LogRotatingFile, BytesOfAFailedPartialWriteAreCounted) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  RotatingFileWriter writer(path, 30, 3, kLongAge, steppingClock());
  {
    ScopedFileSizeLimit limit(10);
    auto written = writer.write(Level::warn, lineOf(20));
    ASSERT_FALSE(written.ok());
    EXPECT_EQ(written.error().text(), "write " + path + ": file too large");
  }
  ASSERT_EQ(readFile(path).size(), 10u);
  // 10 counted + 21 > 30: rotates.  Had the partial bytes been forgotten,
  // 21 would have fit.
  ASSERT_TRUE(writer.write(Level::warn, lineOf(21)).ok());
  EXPECT_EQ(backupsIn(dir).size(), 1u);
  EXPECT_EQ(readFile(path), lineOf(21));
}

// Several launcher processes share the file.  Each writer keeps its own
// descriptor; without appending, the second writer's lines would be
// overwritten by the first one's next line.
TEST(LogRotatingFile, TwoWritersOnOneFileNeverOverwriteEachOther) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  RotatingFileWriter creator(path, 1000, 3, kLongAge);
  RotatingFileWriter joiner(path, 1000, 3, kLongAge);
  ASSERT_TRUE(creator.write(Level::warn, "creator 1\n").ok());  // makes the file
  ASSERT_TRUE(joiner.write(Level::warn, "joiner 1\n").ok());    // opens it to append
  ASSERT_TRUE(creator.write(Level::warn, "creator 2\n").ok());
  ASSERT_TRUE(joiner.write(Level::warn, "joiner 2\n").ok());
  EXPECT_EQ(readFile(path), "creator 1\njoiner 1\ncreator 2\njoiner 2\n");
}

TEST(LogRotatingFile, ConcurrentLinesStayWholeAndNoneIsLostAcrossRotations) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  constexpr std::uint64_t kMaxBytes = 2000;
  std::atomic<int> threshold(static_cast<int>(Level::warn));
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(
      std::make_unique<RotatingFileWriter>(path, kMaxBytes, 1000, kLongAge, steppingClock()));
  Logger logger(std::move(sinks), &threshold, [] { return localTimestamp(); });

  constexpr int kThreads = 4;
  constexpr int kLinesEach = 250;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      for (int i = 0; i < kLinesEach; ++i) {
        // Lines of differing lengths, so rotations fall at varying points.
        logger.warn().text("pad", std::string(i % 17, 'p')).msgf("t%d-%d", t, i);
      }
    });
  }
  for (auto& thread : threads) thread.join();

  std::multiset<std::string> messages;
  const auto files = dir.entries();
  EXPECT_GT(files.size(), 10u) << "expected many rotations";
  for (const auto& name : files) {
    const std::string content = readFile(dir / name);
    EXPECT_LE(content.size(), kMaxBytes) << name;
    ASSERT_FALSE(content.empty()) << name;
    EXPECT_EQ(content.back(), '\n') << name;
    std::size_t start = 0;
    while (start < content.size()) {
      const std::size_t end = content.find('\n', start);
      boost::system::error_code error;
      const auto parsed = boost::json::parse(content.substr(start, end - start), error);
      ASSERT_FALSE(error) << name << ": " << content.substr(start, end - start);
      messages.insert(std::string(parsed.as_object().at("message").as_string()));
      start = end + 1;
    }
  }
  ASSERT_EQ(messages.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  for (int t = 0; t < kThreads; ++t) {
    for (int i = 0; i < kLinesEach; ++i) {
      EXPECT_EQ(messages.count(lineName('t', t, i)), 1u);
    }
  }
}

TEST(LogRotatingFile, RotationInTheMillisecondOfAnExistingBackupWaitsForAFreeName) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  // Another launcher's backup already has this millisecond's name; the
  // clock moves on only after a few readings.
  writeFile(dir / ("vornex-" + formatBackupTimestamp(kStart) + ".log"), "theirs\n");
  auto readings = std::make_shared<std::atomic<int>>(0);
  RotatingFileWriter writer(path, 10, 100, kLongAge, [readings] {
    return kStart + milliseconds(readings->fetch_add(1) / 3);
  });
  writeFile(path, "mine 1\n");
  ASSERT_TRUE(writer.write(Level::warn, "mine 2\n").ok());  // rotates at the first open
  EXPECT_EQ(readFile(dir / ("vornex-" + formatBackupTimestamp(kStart) + ".log")), "theirs\n");
  EXPECT_EQ(readFile(dir / ("vornex-" + formatBackupTimestamp(kStart + 1ms) + ".log")), "mine 1\n");
  EXPECT_EQ(readFile(path), "mine 2\n");
}

// Launchers running at the same time each have their own writer on the one
// file, and each rotates on its own count.  With a small limit they rotate
// often and close together: one may move the file aside while another is
// making the new one, or two may rotate within the same millisecond and so
// reach for the same backup name.  Every line must still be somewhere, once
// and whole.
TEST(LogRotatingFile, WritersInSeveralProcessesLoseNoLineAcrossRotations) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  constexpr int kProcesses = 6;
  constexpr int kLinesEach = 400;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      int status = 0;
      {
        RotatingFileWriter writer(path, 600, 100000, kLongAge);
        for (int i = 0; i < kLinesEach; ++i) {
          const std::string line = lineName('p', p, i, i % 23) + "\n";
          if (auto written = writer.write(Level::warn, line); !written) {
            // Which step failed, for the report.
            const std::string why = written.error().text() + "\n";
            (void)!::write(STDERR_FILENO, why.data(), why.size());
            status = 1;
          }
        }
      }
      ::_exit(status);
    }
    children.push_back(child);
  }
  for (const pid_t child : children) {
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }

  std::multiset<std::string> lines;
  for (const auto& name : dir.entries()) {
    const std::string content = readFile(dir / name);
    std::size_t start = 0;
    while (start < content.size()) {
      std::size_t end = content.find('\n', start);
      if (end == std::string::npos) end = content.size();
      lines.insert(content.substr(start, end - start));
      start = end + 1;
    }
  }
  EXPECT_GT(backupsIn(dir).size(), 10u) << "expected many rotations";
  EXPECT_EQ(lines.size(), static_cast<std::size_t>(kProcesses * kLinesEach));
  for (int p = 0; p < kProcesses; ++p) {
    for (int i = 0; i < kLinesEach; ++i) {
      const std::string line = lineName('p', p, i, i % 23);
      EXPECT_EQ(lines.count(line), 1u) << line;
    }
  }
}

// The threads of this process, as the kernel lists them.
std::size_t threadCount() {
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& entry :
       std::filesystem::directory_iterator("/proc/self/task")) {
    ++count;
  }
  return count;
}

// Backups of vornex.log stamped minutes before kStart, oldest first.
std::vector<std::string> writeBackups(const TempDir& dir, int oldest_minutes_ago,
                                      int newest_minutes_ago) {
  std::vector<std::string> names;
  for (int minutes_ago = oldest_minutes_ago; minutes_ago >= newest_minutes_ago; --minutes_ago) {
    names.push_back("vornex-" + formatBackupTimestamp(kStart - minutes(minutes_ago)) + ".log");
    writeFile(dir / names.back(), "old\n");
  }
  return names;
}

// The first open and every rotation leave a pass pending, made by
// finishPending on the caller's thread and by no thread of the writer's own.
TEST(LogRotatingFile, FirstOpenAndRotationsLeaveACleanupPassForFinishPending) {
  TempDir dir;
  const std::string path = dir / "vornex.log";
  writeBackups(dir, 5, 1);
  writeFile(dir / ("vornex-" + formatBackupTimestamp(kStart - 29 * 24h) + ".log.gz"), "old\n");
  writeFile(dir / "vornex.log.1", "not a backup\n");
  RotatingFileWriter writer(path, 100, 3, 28 * 24h, steppingClock());

  struct Step {
    const char* name;
    std::function<void()> prepare;
    std::size_t backups_made;  // by the line itself
  };
  const std::vector<Step> steps = {
      {"first open", [] {}, 0},
      // Old backups a launcher that stopped short of its pass left behind.
      {"rotation", [&] { writeBackups(dir, 9, 6); }, 1},
  };
  for (const Step& step : steps) {
    step.prepare();
    const std::size_t threads_before = threadCount();
    const std::vector<std::string> backups_before = backupsIn(dir);
    ASSERT_TRUE(writer.write(Level::warn, lineOf(60)).ok()) << step.name;
    EXPECT_EQ(threadCount(), threads_before) << step.name;
    EXPECT_EQ(backupsIn(dir).size(), backups_before.size() + step.backups_made)
        << step.name << ": nothing is removed before finishPending";

    // A deadline already passed: nothing is removed, and the pass stays.
    writer.finishPending(0ms);
    EXPECT_EQ(backupsIn(dir).size(), backups_before.size() + step.backups_made) << step.name;

    const std::vector<std::string> all = backupsIn(dir);
    writer.finishPending(10s);
    EXPECT_EQ(threadCount(), threads_before) << step.name;
    // The newest three stay (the rotation's own backup is the newest).
    const std::vector<std::string> expected(all.end() - 3, all.end());
    EXPECT_EQ(backupsIn(dir), expected) << step.name;
    EXPECT_EQ(readFile(dir / "vornex.log.1"), "not a backup\n") << step.name;
  }

  // Nothing left pending: a pass without a rotation since removes nothing.
  writeBackups(dir, 30, 30);
  writer.finishPending(10s);
  EXPECT_EQ(backupsIn(dir).size(), 4u);
}

// A writer that was never given a line makes no pass: a run that logs
// nothing leaves the log directory alone.
TEST(LogRotatingFile, WriterThatNeverOpenedMakesNoPass) {
  TempDir dir;
  const std::vector<std::string> backups = writeBackups(dir, 5, 1);
  RotatingFileWriter writer(dir / "vornex.log", 1000, 3, 28 * 24h, fixedClock());
  writer.finishPending(10s);
  EXPECT_EQ(backupsIn(dir), backups);
  EXPECT_EQ(dir.entries().size(), backups.size()) << "no log file made";
}

}  // namespace
}  // namespace vornex
