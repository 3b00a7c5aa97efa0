#pragma once
// The process-wide structured logger: one JSON object per line, fanned out to
// the log file writer and then to standard error, each line in one write.
//
//   log().debug().value("exec-config", json).msg("");
//   log().warn().error(err).msg("Error sendStdin");
//   log().fatal().msg("Container name is required");   // never returns

#include <atomic>
#include <chrono>
#include <cstdarg>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"

namespace vornex {

enum class Level : int { debug = 0, info = 1, warn = 2, error = 3, fatal = 4 };

std::string_view levelName(Level level) noexcept;

// A destination for whole lines.  Returns the bytes taken or the error.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual Result<std::size_t> write(Level level, std::string_view line) = 0;
  // Does, on the caller's thread and within wait, the work the sink put off
  // beside its writes (the log file's cleanup of old backups); called when
  // the program has finished its log work.  What does not fit stays pending.
  virtual void finishPending(std::chrono::milliseconds /*wait*/) {}
};

// Writes to a descriptor without buffering (standard error in production).
// While *console_raw is true the descriptor is a console in raw mode, where a
// bare line feed does not return to the margin: lines end with CR LF then.
class FdSink final : public Sink {
 public:
  explicit FdSink(int fd, const std::atomic<bool>* console_raw = nullptr) noexcept
      : fd_(fd), console_raw_(console_raw) {}
  Result<std::size_t> write(Level level, std::string_view line) override;

 private:
  int fd_;
  const std::atomic<bool>* console_raw_;
};

class Logger;

// A line under construction, or nothing when its level is below the threshold;
// every operation on nothing does nothing.  A line never finished is dropped.
class Line {
 public:
  Line& error(const Error& error);
  Line& error(const std::optional<Error>& error);
  Line& error(const Status& status);
  // Adds key with a value that already is JSON text (an object, a number...).
  Line& value(std::string_view key, std::string_view json);
  // Adds key with a text value, escaped like every logger string.
  Line& text(std::string_view key, std::string_view value);
  void msg(std::string_view message);
  void msgf(const char* format, ...) __attribute__((format(printf, 2, 3)));

  // False when the line was dropped at its beginning (level below threshold).
  bool enabled() const noexcept { return logger_ != nullptr; }

 private:
  friend class Logger;
  friend class FatalLine;
  Line(const Logger* logger, Level level);
  // then_exit: end the process right after the line, before any other line.
  void finish(std::string_view message, bool then_exit = false);

  const Logger* logger_;  // null when the line is dropped
  Level level_;
  std::string buffer_;
};

// A fatal line: finishing it writes the line and ends the process with status 1.
class FatalLine {
 public:
  // Whatever Line::error takes (an error, an optional one, a status).
  template <class Cause>
  FatalLine& error(const Cause& cause) {
    line_.error(cause);
    return *this;
  }
  [[noreturn]] void msg(std::string_view message);
  [[noreturn]] void msgf(const char* format, ...) __attribute__((format(printf, 2, 3)));

 private:
  friend class Logger;
  explicit FatalLine(Line line) : line_(std::move(line)) {}
  Line line_;
};

class Logger {
 public:
  using Clock = std::function<std::string()>;  // the "time" value of a finished line

  // threshold: the process-wide minimum level, read atomically for each line.
  // complaint_fd: where "<name>: could not write event: ..." goes, ended with
  // CR LF while *complaint_console_raw is true (see FdSink).
  Logger(std::vector<std::unique_ptr<Sink>> sinks, const std::atomic<int>* threshold, Clock clock,
         int complaint_fd = 2, const std::atomic<bool>* complaint_console_raw = nullptr);

  Line debug() const { return begin(Level::debug); }
  Line info() const { return begin(Level::info); }
  Line warn() const { return begin(Level::warn); }
  Line error() const { return begin(Level::error); }
  FatalLine fatal() const { return FatalLine(begin(Level::fatal)); }

  Line begin(Level level) const;

  // Every sink's finishPending, within wait in all.
  void finishPending(std::chrono::milliseconds wait) const;

 private:
  friend class Line;
  // Hands the finished line to every sink in order; complains on failure.
  // One line at a time, so the sinks get the lines in the same order; with
  // then_exit the process ends before the next line can follow.
  void emit(Level level, std::string_view line, bool then_exit) const;

  mutable std::mutex emit_mutex_;
  std::vector<std::unique_ptr<Sink>> sinks_;
  const std::atomic<int>* threshold_;
  Clock clock_;
  int complaint_fd_;
  const std::atomic<bool>* complaint_console_raw_;
};

// Before the process exits: does the log's work beside its lines (see
// Sink::finishPending) on the calling thread, within wait.  The exit after a
// fatal report before a run does the same.  A run that logged nothing has
// none.
void finishLogWork(std::chrono::milliseconds wait);

// Sets up the process-wide logger: threshold from MV_LOG_LEVEL, the log file
// writer on /var/log/vornex.log, then standard error.  Touches no file.
void initLog();

// The process-wide logger that initLog set.
const Logger& log();

// Tells the logger that standard error is the console and that console is in
// raw mode (true), or no longer (false); standard error's lines end with
// CR LF in between, the log file's never.  Raw mode sets it before switching
// the console and clears it after putting the modes back, so a line written
// in that moment gets at worst an extra CR, never a missing one.
void setStandardErrorRaw(bool raw) noexcept;
bool standardErrorRaw() noexcept;

// The current local time as "2024-03-05 17:04:09" (fraction cut).
std::string localTimestamp();

// when in local time, in the same form.
std::string localTimestamp(std::chrono::system_clock::time_point when);

}  // namespace vornex
