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

// The run sends what the window measures at each resize, never a size it
// read earlier.
TEST(ConsoleSize, ReadsTheWindowAnewForEveryCall) {
  Pty pty(30, 100);
  ASSERT_TRUE(pty.slave.valid());
  auto engine = std::make_shared<FakeEngine>();
  Session session_{engine, console::ConsoleStream(-1, false),
                   console::ConsoleStream(pty.slave.get(), true), -1};
  for (ConsoleSize window : {ConsoleSize{30, 100}, ConsoleSize{50, 132}}) {
    pty.resize(window.height, window.width);
    ConsoleSize size = consoleSize(session_);
    ASSERT_TRUE(resizeTtyTo(*engine, "e1", size.height, size.width).ok());
  }
  EXPECT_EQ(engine->calls(), (std::vector<ResizeCall>{{"e1", 30, 100}, {"e1", 50, 132}}));
}

}  // namespace
}  // namespace vornex::session
