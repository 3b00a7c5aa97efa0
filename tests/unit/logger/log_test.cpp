/*
 * Follows log lines from the call that begins them to the sinks, and on to the end of the process
 * for fatal ones. A line takes its level when begun, gathers members through chained calls and is
 * written to the sinks when msg or msgf finishes it; the first sink error then becomes a complaint
 * on a separate descriptor. Capturing sinks, pipes and a fixed clock make the output exact, while
 * fatal lines run in child processes. The threshold lives outside the logger, which holds only a
 * pointer to it. The last tests cover pending file cleanup, the level taken from the environment
 * and local time.
 */
#include "src/logger/log.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/json.hpp>
#include <functional>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "logger/test_support.hpp"
#include "src/logger/rotating_file.hpp"

namespace vornex {
namespace {

using testing::CapturingSink;
using testing::Pipe;
using testing::ScopedEnv;

constexpr const char* kTime = "2024-03-05 17:04:09";

// A logger over capturing sinks with a fixed clock; complaints go to a pipe.
struct Harness {
  // A non-empty error text makes that sink's write fail, though the sink still records the line.
  explicit Harness(Level threshold_level = Level::warn, std::string first_error = "",
                   std::string second_error = "")
      : threshold(static_cast<int>(threshold_level)) {
    auto first_sink = std::make_unique<CapturingSink>(first_error);
    auto second_sink = std::make_unique<CapturingSink>(second_error);
    // The plain pointers are taken before ownership moves to the logger, and they stay good only
    // as long as the logger lives.
    first = first_sink.get();
    second = second_sink.get();
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::move(first_sink));
    sinks.push_back(std::move(second_sink));
    // The logger keeps the address of threshold, and the clock captures this, so a Harness must
    // stay where it was built. Its atomic member already rules out copying and moving.
    logger = std::make_unique<Logger>(
        std::move(sinks), &threshold,
        [this] {
          ++clock_calls;
          return std::string(kTime);
        },
        complaints.writeEnd());
  }

  // Members are destroyed in reverse order, so threshold and complaints must stand before logger
  // to outlive it.
  std::atomic<int> threshold;
  Pipe complaints;
  CapturingSink* first;
  CapturingSink* second;
  // Lets a test show that a dropped or unfinished line does not ask for the time.
  int clock_calls = 0;
  std::unique_ptr<Logger> logger;
};

TEST(LogLine, MembersInOrderAndAbsentWhenEmpty) {
  struct Case {
    const char* name;
    std::function<void(const Logger&)> log;
    std::string expected;
  };
  // The level comes first and time and message last, whatever the caller adds; the other members
  // keep the order of the calls between them.
  const std::vector<Case> cases = {
      {"error and message",
       [](const Logger& l) { l.warn().error(Error("boom")).msg("Error sendStdin"); },
       R"({"level":"warn","error":"boom","time":"2024-03-05 17:04:09","message":"Error sendStdin"})"},
      {"empty message is left out", [](const Logger& l) { l.warn().msg(""); },
       R"({"level":"warn","time":"2024-03-05 17:04:09"})"},
      {"null optional error is left out",
       [](const Logger& l) { l.warn().error(std::optional<Error>()).msg("m"); },
       R"({"level":"warn","time":"2024-03-05 17:04:09","message":"m"})"},
      {"successful status is left out",
       [](const Logger& l) { l.warn().error(Status::success()).msg("m"); },
       R"({"level":"warn","time":"2024-03-05 17:04:09","message":"m"})"},
      {"failed status", [](const Logger& l) { l.error().error(Status(Error("no"))).msg(""); },
       R"({"level":"error","error":"no","time":"2024-03-05 17:04:09"})"},
      {"raw json value",
       [](const Logger& l) {
         // value puts its text into the line as it stands, without quotes or escapes, so the
         // caller must pass valid JSON.
         l.debug().value("exec-config", R"({"User":"1000:1000","Env":null})").msg("");
       },
       R"({"level":"debug","exec-config":{"User":"1000:1000","Env":null},"time":"2024-03-05 17:04:09"})"},
      {"members in the order added",
       [](const Logger& l) { l.info().text("b", "2").error(Error("e")).text("a", "1").msg("x"); },
       R"({"level":"info","b":"2","error":"e","a":"1","time":"2024-03-05 17:04:09","message":"x"})"},
      {"format",
       [](const Logger& l) { l.warn().msgf("Container %s is not running, %d", "web", 3); },
       R"({"level":"warn","time":"2024-03-05 17:04:09","message":"Container web is not running, 3"})"},
      {"escaping in message, error and text",
       [](const Logger& l) {
         l.warn().error(Error("a\nb")).text("k\"", "\x7f").msg("\"\\\t\x01\x7f\xc3\xa9\xff");
       },
       "{\"level\":\"warn\",\"error\":\"a\\nb\",\"k\\\"\":\"\\u007f\",\"time\":\"2024-03-05 "
       "17:04:09\",\"message\":\"\\\"\\\\\\t\\u0001\\u007f\xc3\xa9\\ufffd\"}"},
  };
  for (const auto& c : cases) {
    // The lowest threshold in use here is needed because some cases log at debug or info, which
    // the default of warn would drop.
    Harness h(Level::debug);
    c.log(*h.logger);
    ASSERT_EQ(h.first->lines().size(), 1u) << c.name;
    EXPECT_EQ(h.first->lines()[0], c.expected + "\n") << c.name;
    EXPECT_EQ(h.second->lines(), h.first->lines()) << c.name;
    EXPECT_EQ(h.complaints.drain(), "") << c.name;
  }
}

TEST(LogLine, ParsesAsJsonWithTheRealClock) {
  std::atomic<int> threshold(static_cast<int>(Level::debug));
  auto sink = std::make_unique<CapturingSink>();
  CapturingSink* captured = sink.get();
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::move(sink));
  // The time is not known in advance here, so the test checks only its shape.
  Logger logger(std::move(sinks), &threshold, [] { return localTimestamp(); });
  logger.debug().value("exec-config", R"({"Cmd":["/bin/bash"]})").msg("hello\xff");

  ASSERT_EQ(captured->lines().size(), 1u);
  const std::string line = captured->lines()[0];
  ASSERT_EQ(line.back(), '\n');
  const boost::json::object parsed = boost::json::parse(line).as_object();
  EXPECT_EQ(parsed.at("level").as_string(), "debug");
  // The bytes ef bf bd are U+FFFD in UTF-8, which is what the stray ff turned into.
  EXPECT_EQ(parsed.at("message").as_string(), "hello\xef\xbf\xbd");
  const std::string time(parsed.at("time").as_string());
  EXPECT_TRUE(std::regex_match(time, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d)"))) << time;
  EXPECT_EQ(captured->levels(), std::vector<Level>{Level::debug});
}

TEST(LogLine, ThresholdDropsLinesWhenBegun) {
  Harness h(Level::warn);
  EXPECT_FALSE(h.logger->debug().enabled());
  EXPECT_FALSE(h.logger->info().enabled());
  EXPECT_TRUE(h.logger->warn().enabled());
  // On a dropped line the chained calls still work but have no effect, so callers need no check of
  // enabled() first.
  h.logger->debug().error(Error("x")).value("k", "1").msg("dropped");
  h.logger->info().msgf("dropped %d", 1);
  EXPECT_TRUE(h.first->lines().empty());
  EXPECT_EQ(h.clock_calls, 0);

  // The threshold is read for every line, not fixed when the logger is made.
  h.threshold.store(static_cast<int>(Level::debug));
  h.logger->debug().msg("kept");
  EXPECT_EQ(h.first->lines().size(), 1u);
}

TEST(LogLine, TimeIsTakenWhenFinishedAndUnfinishedLinesAreNeverWritten) {
  Harness h;
  {
    // This line is destroyed at the end of the block without msg, so it leaves nothing in the
    // sink.
    Line line = h.logger->warn();
    line.error(Error("x"));
    EXPECT_EQ(h.clock_calls, 0);
  }
  EXPECT_TRUE(h.first->lines().empty());
  Line line = h.logger->warn();
  line.msg("once");
  // The first msg finishes the line and a second one does nothing. The single clock call shows
  // this, and also that the abandoned line above did not ask for the time.
  line.msg("twice");
  EXPECT_EQ(h.clock_calls, 1);
  EXPECT_EQ(h.first->lines().size(), 1u);
}

TEST(LogLine, FanOutReachesEverySinkAndComplainsWithTheFirstError) {
  struct Case {
    std::string first_error, second_error, complaint;
  };
  // If both sinks fail, only the error of the first is reported, in the order the sinks were given
  // to the logger.
  const std::vector<Case> cases = {
      {"", "", ""},
      {"file broke", "", "vornex: could not write event: file broke\n"},
      {"", "stderr broke", "vornex: could not write event: stderr broke\n"},
      {"file broke", "stderr broke", "vornex: could not write event: file broke\n"},
  };
  for (const auto& c : cases) {
    Harness h(Level::warn, c.first_error, c.second_error);
    h.logger->warn().msg("m");
    // The second sink must get the line even when the first one has failed, or a full disk would
    // silence the console too.
    EXPECT_EQ(h.first->lines().size(), 1u) << c.first_error;
    EXPECT_EQ(h.second->lines(), h.first->lines()) << c.first_error;
    EXPECT_EQ(h.complaints.drain(), c.complaint) << c.first_error << "/" << c.second_error;
  }
}

TEST(LogFdSink, WritesTheLineOrNamesTheSystemError) {
  Pipe pipe;
  FdSink sink(pipe.writeEnd());
  auto written = sink.write(Level::warn, "{\"a\":1}\n");
  ASSERT_TRUE(written.ok());
  EXPECT_EQ(*written, 8u);
  EXPECT_EQ(pipe.drain(), "{\"a\":1}\n");

  // Duplicating a descriptor and closing the copy gives a number that is surely not open, as
  // nothing opens another file before the write. The write then fails with EBADF.
  const int closed = ::dup(pipe.writeEnd());
  ::close(closed);
  auto failed = FdSink(closed).write(Level::warn, "x\n");
  ASSERT_FALSE(failed.ok());
  EXPECT_EQ(failed.error().text(),
            "write /dev/fd/" + std::to_string(closed) + ": bad file descriptor");
}

// On a console in raw mode a bare line feed moves down without going back to
// the margin: lines there, the complaint included, end with CR LF while the
// flag is up; the other sinks keep LF, and LF comes back with the flag down.
TEST(LogFdSink, EndsLinesWithCarriageReturnWhileTheConsoleIsRaw) {
  // The pipe serves both as the second sink and as the place for complaints, so one drain shows
  // the order of lines and complaints.
  Pipe console;
  std::atomic<bool> raw(false);
  std::atomic<int> threshold(static_cast<int>(Level::warn));
  // This sink fails on each write, so each of the three lines below brings a complaint with it.
  auto file = std::make_unique<CapturingSink>("disk full");
  CapturingSink* file_lines = file.get();
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(std::move(file));
  // The sink and the logger share a pointer to the flag and look at it for each write, so a change
  // takes effect with the next line.
  sinks.push_back(std::make_unique<FdSink>(console.writeEnd(), &raw));
  Logger logger(
      std::move(sinks), &threshold, [] { return std::string("T"); }, console.writeEnd(), &raw);
  const std::string line = R"({"level":"warn","time":"T","message":"m"})";
  const std::string complaint = "vornex: could not write event: disk full";

  logger.warn().msg("m");
  raw = true;
  logger.warn().msg("m");
  raw = false;
  logger.warn().msg("m");

  // A complaint follows the line it belongs to because the logger goes through its sinks before it
  // reports an error.
  EXPECT_EQ(console.drain(), line + "\n" + complaint + "\n" + line + "\r\n" + complaint + "\r\n" +
                                 line + "\n" + complaint + "\n");
  EXPECT_EQ(file_lines->lines(), std::vector<std::string>(3, line + "\n"));

  FdSink sink(console.writeEnd(), &raw);
  raw = true;
  auto written = sink.write(Level::warn, "{}\n");
  ASSERT_TRUE(written.ok());
  // Four bytes reach the pipe, but the added carriage return is left out of the count, so a caller
  // can compare the result with the length it passed.
  EXPECT_EQ(*written, 3u) << "the line's own bytes are counted";
  EXPECT_EQ(console.drain(), "{}\r\n");
}

TEST(LogFatalDeathTest, EndsTheProcessWithStatusOne) {
  // In this style the child runs the test binary afresh up to the death statement instead of going
  // on from a bare fork, which matters once threads are involved.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal_with_sinks = [](bool first_fails) {
    static std::atomic<int> threshold(static_cast<int>(Level::warn));
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<testing::CapturingSink>(first_fails ? "disk on fire" : ""));
    // Descriptor 2 is standard error, the stream EXPECT_EXIT matches its pattern against.
    sinks.push_back(std::make_unique<FdSink>(2));
    Logger logger(std::move(sinks), &threshold, [] { return std::string(kTime); });
    // Finishing a fatal line does not return: the process ends with status 1.
    logger.fatal().error(Error("boom")).msgf("Container %s is required", "name");
  };
  // This is a regular expression, so the braces are escaped. A sink that fails must change neither
  // the line on standard error nor the exit status; it only adds the complaint after them.
  const std::string line =
      R"(\{"level":"fatal","error":"boom","time":"2024-03-05 17:04:09","message":"Container name is required"\})";
  EXPECT_EXIT(fatal_with_sinks(false), ::testing::ExitedWithCode(1), "^" + line + "\n$");
  EXPECT_EXIT(fatal_with_sinks(true), ::testing::ExitedWithCode(1),
              "^" + line + "\nvornex: could not write event: disk on fire\n$");
}

// Other tasks keep logging until the process is gone; none of their lines
// may come after the fatal report in either sink.
TEST(LogFatalDeathTest, NoLineOfAnotherTaskFollowsTheReport) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto fatal_while_busy = [] {
    static std::atomic<int> threshold(static_cast<int>(Level::warn));
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<FdSink>(2));
    // Two sinks on one descriptor make a gap visible: a busy line that slipped in between the two
    // copies of the report would break the pattern.
    sinks.push_back(std::make_unique<FdSink>(2));
    // The logger and its threshold are static because the detached threads go on using them until
    // the process is gone, and a static needs no capture in their lambda.
    static Logger logger(std::move(sinks), &threshold, [] { return std::string(kTime); });
    for (int i = 0; i < 3; ++i) {
      std::thread([] {
        for (;;) logger.warn().msg("busy");
      }).detach();
    }
    // Gives the threads time to write. The pattern begins with a line feed, so at least one busy
    // line has to come before the report.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    logger.fatal().msg("the end");
  };
  const std::string fatal =
      R"(\{"level":"fatal","time":"2024-03-05 17:04:09","message":"the end"\})";
  // A race shows up only in some runs, so the check is repeated.
  for (int run = 0; run < 20; ++run) {
    // The report reaches both sinks, back to back, and nothing follows it.
    EXPECT_EXIT(fatal_while_busy(), ::testing::ExitedWithCode(1),
                "\n" + fatal + "\n" + fatal + "\n$");
  }
}

TEST(LogFatalDeathTest, EndsTheProcessWhenTheLogFileCannotBeWritten) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The log "directory" is a device, so the file writer fails.  (A temporary
  // directory would differ in the re-executed child and never be removed.)
  const std::string path = "/dev/null/vornex.log";
  auto fatal = [&] {
    static std::atomic<int> threshold(static_cast<int>(Level::warn));
    std::vector<std::unique_ptr<Sink>> sinks;
    // /dev/null is no directory, so stat on a path below it fails with ENOTDIR, the "not a
    // directory" in the expected complaint.
    sinks.push_back(std::make_unique<RotatingFileWriter>(path, 1000, 3, std::chrono::hours(1)));
    sinks.push_back(std::make_unique<FdSink>(2));
    Logger logger(std::move(sinks), &threshold, [] { return std::string(kTime); });
    logger.fatal().msg("");
  };
  EXPECT_EXIT(fatal(), ::testing::ExitedWithCode(1),
              "^\\{\"level\":\"fatal\",\"time\":\"2024-03-05 17:04:09\"\\}\n"
              "vornex: could not write event: error getting log file info: stat " +
                  path + ": not a directory\n$");
}

// Six backups of dir's vornex.log, a minute apart up to a minute ago, and
// the names of the three newest, which a writer keeping three leaves.
std::vector<std::string> writeSixBackups(const testing::TempDir& dir) {
  // The real clock is used because the writer takes no time from the test: the stamps must lie in
  // the past and be young by its own clock.
  const auto now = std::chrono::system_clock::now();
  std::vector<std::string> newest;
  // Counting down yields the oldest first. Stamps sort by time as plain text, so newest has the
  // same order as a sorted directory listing and can be compared with it directly.
  for (int minutes_ago = 6; minutes_ago >= 1; --minutes_ago) {
    const std::string path =
        backupName(dir / "vornex.log", now - std::chrono::minutes(minutes_ago));
    testing::writeFile(path, "old\n");
    if (minutes_ago <= 3) newest.emplace_back(baseNameOf(path));
  }
  return newest;
}

// Names go through backupTime, so vornex.log itself is not counted, and the order of dir.entries()
// is kept.
std::vector<std::string> backupsIn(const testing::TempDir& dir) {
  std::vector<std::string> backups;
  for (const auto& name : dir.entries()) {
    if (backupTime(name, "vornex.log")) backups.push_back(name);
  }
  return backups;
}

// The writer keeps three backups for up to 28 days. Those from writeSixBackups are minutes old, so
// only the count can remove any.
std::unique_ptr<Sink> fileWriterIn(const testing::TempDir& dir) {
  return std::make_unique<RotatingFileWriter>(dir / "vornex.log", 1 << 20, 3,
                                              std::chrono::hours(28 * 24));
}

// The log file's cleanup runs when the program finishes its log work, within
// the time it is given for all its sinks.
TEST(LogFinishPending, MakesTheLogFilesCleanupPassWithinTheTimeGiven) {
  testing::TempDir dir;
  const std::vector<std::string> newest = writeSixBackups(dir);
  static std::atomic<int> threshold(static_cast<int>(Level::warn));
  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(fileWriterIn(dir));
  sinks.push_back(std::make_unique<CapturingSink>());
  Logger logger(std::move(sinks), &threshold, [] { return std::string(kTime); });

  logger.warn().msg("opens the file");
  EXPECT_EQ(backupsIn(dir).size(), 6u) << "the line alone removes nothing";
  // A call without time must leave the pass pending rather than mark it done, or the next call
  // would have nothing left to do.
  logger.finishPending(std::chrono::milliseconds(0));
  EXPECT_EQ(backupsIn(dir).size(), 6u) << "no time given, no removal";
  logger.finishPending(std::chrono::seconds(10));
  EXPECT_EQ(backupsIn(dir), newest);
}

// The exit after a fatal report with no run to end it makes the pass too.
// (A forked child, since the directory must be the parent's.)
TEST(LogFinishPending, TheExitAfterAFatalReportMakesThePass) {
  testing::TempDir dir;
  const std::vector<std::string> newest = writeSixBackups(dir);
  // The child shares the directory made above, so the parent can look at it afterwards. The
  // child's exit runs no destructors of local objects, which leaves the directory for the parent
  // to remove.
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    static std::atomic<int> threshold(static_cast<int>(Level::warn));
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(fileWriterIn(dir));
    static Logger logger(std::move(sinks), &threshold, [] { return std::string(kTime); });
    // The child must end here, since the code after this block is the parent's.
    logger.fatal().msg("the end");
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  // The exit status means something only if the child ended by itself and was not killed by a
  // signal.
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(backupsIn(dir), newest);
  EXPECT_EQ(testing::readFile(dir / "vornex.log"),
            "{\"level\":\"fatal\",\"time\":\"2024-03-05 17:04:09\",\"message\":\"the end\"}\n");
}

TEST(LogInit, ThresholdIsDebugOnlyForExactlyDebug) {
  struct Case {
    std::optional<std::string> value;
    bool debug;
  };
  // The value is compared as it stands, without trimming or ignoring case, so "DEBUG" and "debug "
  // leave the threshold at warn.
  const std::vector<Case> cases = {
      {std::nullopt, false}, {"", false},       {"DEBUG", false}, {"info", false},
      {" debug", false},     {"debug ", false}, {"debug", true},
  };
  struct stat before;
  // The machine may already have such a log file, so the test compares its presence before and
  // after instead of expecting none.
  const bool existed = ::stat("/var/log/vornex.log", &before) == 0;
  for (const auto& c : cases) {
    ScopedEnv level("MV_LOG_LEVEL", c.value);
    // initLog is called once for each case and has to take up the new value each time.
    initLog();
    const std::string shown = c.value ? "\"" + *c.value + "\"" : "unset";
    EXPECT_EQ(log().debug().enabled(), c.debug) << shown;
    EXPECT_EQ(log().info().enabled(), c.debug) << shown;
    EXPECT_TRUE(log().warn().enabled()) << shown;
  }
  // initLog itself touches no file.
  struct stat after;
  EXPECT_EQ(::stat("/var/log/vornex.log", &after) == 0, existed);
}

TEST(LogTime, LocalTimestampUsesTheLocalZoneAndCutsTheFraction) {
  using namespace std::chrono;
  const auto when =
      sys_days(year{2024} / 3 / 5) + hours(15) + minutes(4) + seconds(9) + milliseconds(999);
  {
    ScopedEnv zone("TZ", "UTC0");
    EXPECT_EQ(localTimestamp(when), "2024-03-05 15:04:09");
  }
  {
    // POSIX zone strings give what is added to local time to reach UTC, so the minus sign means
    // east.
    ScopedEnv zone("TZ", "EET-2");  // two hours east of UTC
    EXPECT_EQ(localTimestamp(when), "2024-03-05 17:04:09");
    // 23:00 UTC on 31 December is 01:00 the next day in this zone, so the day, the month and the
    // year must all move on.
    EXPECT_EQ(localTimestamp(sys_days(year{2023} / 12 / 31) + hours(23)), "2024-01-01 01:00:00");
  }
}

}  // namespace
}  // namespace vornex
