#include "src/session/window_size.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/base/unique_fd.hpp"
#include "support/stub_engine.hpp"
#include "tests/unit/support/pty.hpp"

namespace vornex::session {
namespace {

using std::chrono::milliseconds;

constexpr milliseconds kPatience{5000};
constexpr milliseconds kQuiet{100};

struct ResizeCall {
  std::string exec_id;
  unsigned height;
  unsigned width;
  bool operator==(const ResizeCall&) const = default;
};

std::ostream& operator<<(std::ostream& out, const ResizeCall& call) {
  return out << call.exec_id << " " << call.height << "x" << call.width;
}

// Records resizeExec calls and refuses the first refusals of them.
class FakeEngine final : public test_support::StubEngine {
 public:
  explicit FakeEngine(int refusals = 0) : refusals_(refusals) {}

  Status resizeExec(std::string_view exec_id, unsigned height, unsigned width) override {
    std::lock_guard lock(mutex_);
    calls_.push_back({std::string(exec_id), height, width});
    changed_.notify_all();
    if (refusals_ < 0 || static_cast<int>(calls_.size()) <= refusals_) {
      return Error("Error response from daemon: cannot resize a stopped container");
    }
    return Status::success();
  }

  std::vector<ResizeCall> calls() {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  bool waitForCalls(std::size_t count) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, kPatience, [&] { return calls_.size() >= count; });
  }

 private:
  const int refusals_;  // negative: refuse every call
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ResizeCall> calls_;
};

using test_support::Pty;

// Standard error, where the process logger writes before initLog, goes to a file
// while the test runs, so its warn lines can be counted.
class CapturedStderr {
 public:
  CapturedStderr() {
    std::snprintf(path_, sizeof path_, "/tmp/vornex-tty-stderr-XXXXXX");
    UniqueFd file(::mkstemp(path_));
    saved_ = UniqueFd(::dup(STDERR_FILENO));
    ::dup2(file.get(), STDERR_FILENO);
  }
  ~CapturedStderr() {
    ::dup2(saved_.get(), STDERR_FILENO);
    ::unlink(path_);
  }
  int count(const std::string& needle) const {
    std::ifstream in(path_);
    std::stringstream text;
    text << in.rdbuf();
    int found = 0;
    for (auto at = text.str().find(needle); at != std::string::npos;
         at = text.str().find(needle, at + 1)) {
      ++found;
    }
    return found;
  }
  bool waitFor(const std::string& needle) const {
    const auto deadline = std::chrono::steady_clock::now() + kPatience;
    while (count(needle) == 0) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(milliseconds(2));
    }
    return true;
  }

 private:
  char path_[64];
  UniqueFd saved_;
};

constexpr const char* kGaveUp = "failed to resize tty, using default size";

// The retry thread and the watcher keep using the session after the call
// that started them returned: it lives as long as the process.
Session* leakedSession(std::shared_ptr<engine::EngineClient> client, int out_fd,
                       bool out_terminal) {
  return new Session{std::move(client),
                     console::Console{console::ConsoleStream(-1, false),
                                      console::ConsoleStream(out_fd, out_terminal), -1}};
}

TEST(ConsoleSize, ReadsTheWindowOfATerminalOutputOnly) {
  Pty sized(24, 80);
  Pty unsized(0, 0);
  ASSERT_TRUE(sized.slave.valid() && unsized.slave.valid());
  int pipe_fds[2];
  ASSERT_EQ(::pipe2(pipe_fds, O_CLOEXEC), 0);
  UniqueFd pipe_read(pipe_fds[0]), pipe_write(pipe_fds[1]);

  struct Case {
    const char* name;
    int fd;
    bool terminal;
    unsigned height, width;
  };
  const Case cases[] = {
      {"sized terminal", sized.slave.get(), true, 24, 80},
      {"terminal reporting 0x0", unsized.slave.get(), true, 0, 0},
      {"terminal not flagged as one", sized.slave.get(), false, 0, 0},
      {"flagged, but the query fails", pipe_write.get(), true, 0, 0},
  };
  for (const Case& c : cases) {
    Session session_{nullptr, console::ConsoleStream(-1, false),
                     console::ConsoleStream(c.fd, c.terminal), -1};
    ConsoleSize size = consoleSize(session_);
    EXPECT_EQ(size.height, c.height) << c.name;
    EXPECT_EQ(size.width, c.width) << c.name;
  }
}

TEST(SizeAtCreation, OnlyForInteractiveRunsOnNewerVersionsWithAWholeSize) {
  Pty sized(40, 120);
  Pty no_rows(0, 80);
  Pty no_columns(24, 0);
  ASSERT_TRUE(sized.slave.valid() && no_rows.slave.valid() && no_columns.slave.valid());
  struct Case {
    const char* name;
    bool tty;
    bool in_terminal;
    int out_fd;
    const char* version;
    bool sent;
  };
  const Case cases[] = {
      {"interactive, 1.42", true, true, sized.slave.get(), "1.42", true},
      {"interactive, 1.45", true, true, sized.slave.get(), "1.45", true},
      {"interactive, 2.0", true, true, sized.slave.get(), "2.0", true},
      {"interactive, 1.41", true, true, sized.slave.get(), "1.41", false},
      {"interactive, 1.9", true, true, sized.slave.get(), "1.9", false},
      {"input not a terminal", true, false, sized.slave.get(), "1.45", false},
      {"no tty", false, true, sized.slave.get(), "1.45", false},
      {"0 rows", true, true, no_rows.slave.get(), "1.45", false},
      {"0 columns", true, true, no_columns.slave.get(), "1.45", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session session_{nullptr, console::ConsoleStream(-1, c.in_terminal),
                     console::ConsoleStream(c.out_fd, true), -1};
    std::optional<ConsoleSize> size = sizeAtCreation(session_, c.tty, c.version);
    ASSERT_EQ(size.has_value(), c.sent);
    if (size) {
      EXPECT_EQ(size->height, 40u);
      EXPECT_EQ(size->width, 120u);
    }
  }
}

TEST(ResizeTty, SendsTheSizeUnlessBothSidesAreZero) {
  struct Case {
    unsigned height, width;
    bool sent;
  };
  for (const Case& c : {Case{0, 0, false}, Case{0, 80, true}, Case{24, 0, true}, Case{24, 80, true},
                        Case{65535, 65535, true}}) {
    FakeEngine engine;
    EXPECT_TRUE(resizeTtyTo(engine, "e1", c.height, c.width).ok());
    std::vector<ResizeCall> expected;
    if (c.sent) expected.push_back({"e1", c.height, c.width});
    EXPECT_EQ(engine.calls(), expected) << c.height << "x" << c.width;
  }

  FakeEngine refusing(-1);
  Status refused = resizeTtyTo(refusing, "e1", 24, 80);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().text(),
            "Error response from daemon: cannot resize a stopped container");
}

TEST(ResizeTty, ReadsTheConsoleAnewForEveryCall) {
  Pty pty(30, 100);
  ASSERT_TRUE(pty.slave.valid());
  auto engine = std::make_shared<FakeEngine>();
  Session session_{engine, console::ConsoleStream(-1, false),
                   console::ConsoleStream(pty.slave.get(), true), -1};
  ASSERT_TRUE(resizeTty(session_, "e1").ok());
  pty.resize(50, 132);
  ASSERT_TRUE(resizeTty(session_, "e1").ok());
  EXPECT_EQ(engine->calls(), (std::vector<ResizeCall>{{"e1", 30, 100}, {"e1", 50, 132}}));
}

// The first resize: one attempt in the caller, then up to five in the
// background until one succeeds, and a warning only when all have failed.
TEST(InitTtySize, RetriesFiveTimesAndWarnsOnceOnlyWhenAllFail) {
  struct Case {
    int failures;  // before the first success; negative: all fail
    std::size_t calls;
    bool warned;
  };
  for (const Case& c :
       {Case{0, 1, false}, Case{1, 2, false}, Case{5, 6, false}, Case{-1, 6, true}}) {
    SCOPED_TRACE(c.failures);
    CapturedStderr captured;
    auto engine = std::make_shared<FakeEngine>(c.failures);
    Session* session_ = leakedSession(engine, -1, false);
    auto in_caller = std::make_shared<std::atomic<int>>(0);
    const auto caller = std::this_thread::get_id();
    ResizeStep step = [engine, caller, in_caller](const Session&,
                                                  const std::string& exec_id) -> Status {
      if (std::this_thread::get_id() == caller) ++*in_caller;
      return engine->resizeExec(exec_id, 24, 80);
    };
    initTtySize(*session_, "e1", step, milliseconds(1));
    EXPECT_EQ(in_caller->load(), 1) << "only the first attempt runs in the caller";
    ASSERT_TRUE(engine->waitForCalls(c.calls));
    if (c.warned) {
      ASSERT_TRUE(captured.waitFor(kGaveUp));
      EXPECT_EQ(captured.count("cannot resize a stopped container"), 1);
    }
    std::this_thread::sleep_for(kQuiet);
    EXPECT_EQ(engine->calls().size(), c.calls);
    EXPECT_EQ(captured.count(kGaveUp), c.warned ? 1 : 0);
  }
}

// The whole path with its real steps: the refused first resize is retried
// 10 ms apart in the background, and later a window change is followed once.
TEST(MonitorTtySize, RetriesInTheBackgroundThenFollowsWindowChanges) {
  static Pty pty(30, 100);
  ASSERT_TRUE(pty.slave.valid());
  CapturedStderr captured;
  auto engine = std::make_shared<FakeEngine>(6);
  Session* session_ = leakedSession(engine, pty.slave.get(), true);

  const auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(monitorTtySize(*session_, "e1").ok());
  EXPECT_LT(engine->calls().size(), 6u) << "the retries do not hold up the caller";
  ASSERT_TRUE(engine->waitForCalls(6));
  ASSERT_TRUE(captured.waitFor(kGaveUp));
  EXPECT_GE(std::chrono::steady_clock::now() - started, milliseconds(50));
  EXPECT_EQ(engine->calls(), std::vector<ResizeCall>(6, {"e1", 30, 100}));

  pty.resize(40, 120);
  ASSERT_EQ(::raise(SIGWINCH), 0);
  ASSERT_TRUE(engine->waitForCalls(7));
  EXPECT_EQ(engine->calls().back(), (ResizeCall{"e1", 40, 120}));
  std::this_thread::sleep_for(kQuiet);
  EXPECT_EQ(engine->calls().size(), 7u) << "a window change is not retried";
  EXPECT_EQ(captured.count(kGaveUp), 1);
}

}  // namespace
}  // namespace vornex::session
