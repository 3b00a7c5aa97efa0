#include "src/logger/log.hpp"

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <iterator>
#include <utility>

#include "src/base/escape.hpp"
#include "src/base/sys.hpp"
#include "src/logger/rotating_file.hpp"

namespace vornex {

namespace {

// How long the exit after a fatal report may spend on the log's own work.
constexpr std::chrono::milliseconds kFinishPatience{1000};

constexpr const char* kLogPath = "/var/log/vornex.log";
constexpr std::uint64_t kLogMaxBytes = 100 * 1048576ULL;
constexpr std::size_t kLogMaxBackups = 3;
constexpr std::chrono::hours kLogMaxAge{28 * 24};

// Written by initLog before any other thread exists, read by every line after.
std::atomic<int> g_threshold{static_cast<int>(Level::warn)};
std::atomic<const Logger*> g_logger{nullptr};
// Whether standard error is a console in raw mode now: set and cleared by the
// console's raw mode from whichever task switches it, read for every line.
std::atomic<bool> g_stderr_raw{false};
// line with its final line feed as CR LF when the console is raw.
std::string_view consoleLine(std::string_view line, const std::atomic<bool>* console_raw,
                             std::string& storage) {
  if (console_raw == nullptr || !console_raw->load(std::memory_order_acquire) ||
      !line.ends_with('\n')) {
    return line;
  }
  storage.reserve(line.size() + 1);
  storage.assign(line.substr(0, line.size() - 1));
  storage += "\r\n";
  return storage;
}

std::string formatMessage(const char* format, va_list args) {
  va_list measure;
  va_copy(measure, args);
  const int length = std::vsnprintf(nullptr, 0, format, measure);
  va_end(measure);
  if (length <= 0) return {};
  std::string message(static_cast<std::size_t>(length) + 1, '\0');
  std::vsnprintf(message.data(), message.size(), format, args);
  message.resize(static_cast<std::size_t>(length));
  return message;
}

std::string descriptorName(int fd) {
  if (fd == 1) return "/dev/stdout";
  if (fd == 2) return "/dev/stderr";
  return "/dev/fd/" + std::to_string(fd);
}

}  // namespace

std::string_view levelName(Level level) noexcept {
  // In the order of Level's values.
  static constexpr std::string_view kNames[] = {"debug", "info", "warn", "error", "fatal"};
  const auto index = static_cast<std::size_t>(level);
  return index < std::size(kNames) ? kNames[index] : "";
}

Result<std::size_t> FdSink::write(Level /*level*/, std::string_view line) {
  std::string storage;
  Status status = sys::writeAll(fd_, consoleLine(line, console_raw_, storage));
  if (!status) return status.error().wrapped("write " + descriptorName(fd_));
  return line.size();
}

Line::Line(const Logger* logger, Level level) : logger_(logger), level_(level) {
  if (logger_ == nullptr) return;
  buffer_.reserve(256);
  buffer_ += '{';
  appendLogString(buffer_, "level");
  buffer_ += ':';
  appendLogString(buffer_, levelName(level));
}

Line& Line::error(const Error& error) {
  return text("error", error.text());
}

Line& Line::error(const std::optional<Error>& error) {
  if (error) text("error", error->text());
  return *this;
}

Line& Line::error(const Status& status) {
  return error(status.maybe_error());
}

Line& Line::value(std::string_view key, std::string_view json) {
  if (logger_ == nullptr) return *this;
  buffer_ += ',';
  appendLogString(buffer_, key);
  buffer_ += ':';
  buffer_ += json;
  return *this;
}

Line& Line::text(std::string_view key, std::string_view value) {
  if (logger_ == nullptr) return *this;
  buffer_ += ',';
  appendLogString(buffer_, key);
  buffer_ += ':';
  appendLogString(buffer_, value);
  return *this;
}

void Line::msg(std::string_view message) {
  finish(message);
}

void Line::msgf(const char* format, ...) {
  if (logger_ == nullptr) return;  // a dropped line is not even formatted
  va_list args;
  va_start(args, format);
  const std::string message = formatMessage(format, args);
  va_end(args);
  finish(message);
}

void Line::finish(std::string_view message, bool then_exit) {
  if (logger_ == nullptr) return;
  const Logger* logger = std::exchange(logger_, nullptr);  // a line is written once
  buffer_ += ',';
  appendLogString(buffer_, "time");
  buffer_ += ':';
  appendLogString(buffer_, logger->clock_ ? logger->clock_() : localTimestamp());
  if (!message.empty()) {
    buffer_ += ',';
    appendLogString(buffer_, "message");
    buffer_ += ':';
    appendLogString(buffer_, message);
  }
  buffer_ += "}\n";
  logger->emit(level_, buffer_, then_exit);
}

void FatalLine::msg(std::string_view message) {
  // The process ends inside the write, so no other task's line comes after
  // the report; whatever became of the line, no clean-up runs after it.
  line_.finish(message, true);
  sys::exitNow(1);
}

void FatalLine::msgf(const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string message = formatMessage(format, args);
  va_end(args);
  msg(message);
}

Logger::Logger(std::vector<std::unique_ptr<Sink>> sinks, const std::atomic<int>* threshold,
               Clock clock, int complaint_fd, const std::atomic<bool>* complaint_console_raw)
    : sinks_(std::move(sinks)),
      threshold_(threshold),
      clock_(std::move(clock)),
      complaint_fd_(complaint_fd),
      complaint_console_raw_(complaint_console_raw) {}

Line Logger::begin(Level level) const {
  // Dropped lines cost one atomic load and nothing else.
  if (static_cast<int>(level) < threshold_->load(std::memory_order_relaxed)) {
    return Line(nullptr, level);
  }
  return Line(this, level);
}

void Logger::emit(Level level, std::string_view line, bool then_exit) const {
  std::lock_guard lock(emit_mutex_);
  // Every sink gets the line even after an earlier one failed, so a broken
  // log file never hides a line from standard error.
  std::optional<Error> first_error;
  for (const auto& sink : sinks_) {
    Result<std::size_t> written = sink->write(level, line);
    if (!written && !first_error) first_error = written.error();
  }
  if (first_error) {
    std::string complaint = "vornex: could not write event: ";
    complaint += first_error->text();
    complaint += '\n';
    // Nowhere left to report a failure of this write.
    std::string storage;
    (void)sys::writeAll(complaint_fd_, consoleLine(complaint, complaint_console_raw_, storage));
  }
  if (then_exit) {
    // Still under the lock, so that no other task's line follows the report.
    finishPending(kFinishPatience);
    sys::exitNow(1);
  }
}

void Logger::finishPending(std::chrono::milliseconds wait) const {
  const auto give_up = std::chrono::steady_clock::now() + wait;
  for (const auto& sink : sinks_) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        give_up - std::chrono::steady_clock::now());
    sink->finishPending(std::max(left, std::chrono::milliseconds(0)));
  }
}

void finishLogWork(std::chrono::milliseconds wait) {
  if (const Logger* logger = g_logger.load(std::memory_order_acquire)) logger->finishPending(wait);
}

void initLog() {
  const char* setting = std::getenv("MV_LOG_LEVEL");
  const bool debug = setting != nullptr && std::string_view(setting) == "debug";
  g_threshold.store(static_cast<int>(debug ? Level::debug : Level::warn));

  std::vector<std::unique_ptr<Sink>> sinks;
  sinks.push_back(
      std::make_unique<RotatingFileWriter>(kLogPath, kLogMaxBytes, kLogMaxBackups, kLogMaxAge));
  sinks.push_back(std::make_unique<FdSink>(2, &g_stderr_raw));
  // Never deleted: threads that are not joined may log until the very end.
  g_logger.store(
      new Logger(
          std::move(sinks), &g_threshold, [] { return localTimestamp(); }, 2, &g_stderr_raw),
      std::memory_order_release);
}

const Logger& log() {
  if (const Logger* logger = g_logger.load(std::memory_order_acquire)) return *logger;
  // A line logged before initLog still reaches standard error at warn and above.
  static const Logger* fallback = [] {
    std::vector<std::unique_ptr<Sink>> sinks;
    sinks.push_back(std::make_unique<FdSink>(2, &g_stderr_raw));
    return new Logger(
        std::move(sinks), &g_threshold, [] { return localTimestamp(); }, 2, &g_stderr_raw);
  }();
  return *fallback;
}

void setStandardErrorRaw(bool raw) noexcept {
  g_stderr_raw.store(raw, std::memory_order_release);
}

bool standardErrorRaw() noexcept {
  return g_stderr_raw.load(std::memory_order_acquire);
}

std::string localTimestamp() {
  return localTimestamp(std::chrono::system_clock::now());
}

std::string localTimestamp(std::chrono::system_clock::time_point when) {
  // The zone is read at the first line rather than at start-up: a run that
  // logs nothing never opens /etc/localtime.
  static const bool zone_read = (::tzset(), true);
  (void)zone_read;
  const time_t seconds =
      std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(when));
  struct tm local;
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char text[64];
  std::snprintf(text, sizeof text, "%04d-%02d-%02d %02d:%02d:%02d", local.tm_year + 1900,
                local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
  return text;
}

}  // namespace vornex
