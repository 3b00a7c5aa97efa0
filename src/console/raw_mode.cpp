#include "src/console/raw_mode.hpp"

#include <unistd.h>

#include <cerrno>

#include "src/base/last_words.hpp"
#include "src/base/sys.hpp"
#include "src/base/terminal.hpp"
#include "src/console/console.hpp"
#include "src/logger/log.hpp"

namespace vornex::console {
namespace {

Status setRawMode(const Console& console, bool wanted) {
  const ConsoleStream& in = console.in;
  if (!wanted || !in.isTerminal()) return Status::success();
  // The user sees the system's reason alone behind the set-up prefixes
  // ("...raw terminal: inappropriate ioctl for device"), so no call name.
  struct termios saved;
  if (::tcgetattr(in.fd(), &saved) != 0) return Error(sys::reasonText(errno));
  // Exactly the flags the launcher needs: no input translation, flow control,
  // signals, echo or line editing, no output processing, 8-bit characters,
  // reads that return after one byte.
  struct termios raw = saved;
  ::cfmakeraw(&raw);
  // Raw output (no OPOST) turns no line feed into CR LF any more: log lines
  // on standard error, when that is this console, bring their own CR.
  return in.enterRawMode(saved, raw, terminal::sameTerminal(in.fd(), console.err),
                         terminal::inBackground(in.fd()));
}

}  // namespace

Status ConsoleStream::enterRawMode(const struct termios& saved, const struct termios& raw,
                                   bool err_on_console, bool wait_for_foreground) const {
  std::lock_guard lock(mutex_);
  // Once the run has put the console back it stays back: an answer that
  // comes during the end (the command's start) must not make it raw again.
  if (restored_for_good_) return Error("the console has been put back for good");
  // Saved before the switch: a termination signal that arrives while it
  // happens waits for the lock and then finds the attributes to put back.
  saved_ = saved;
  raw_ = raw;
  err_on_console_ = err_on_console;
  suspended_ = wait_for_foreground;
  // From the background a change of the modes would stop the launcher
  // (SIGTTOU) before it could even follow the stops.
  if (wait_for_foreground) return Status::success();
  // Switched before the console, so a log line in between gets an extra CR
  // at worst rather than none.
  if (err_on_console_) setStandardErrorRaw(true);
  // Kept before the switch, so a process that must end at once while the
  // console is raw puts it back.
  last_words::keepConsole(fd_, saved);
  if (::tcsetattr(fd_, TCSANOW, &raw_) != 0) {
    int err = errno;
    last_words::forgetConsole();
    saved_.reset();
    setStandardErrorRaw(false);
    return Error(sys::reasonText(err));
  }
  return Status::success();
}

void ConsoleStream::restoreSavedModes(Restore how) const {
  std::lock_guard lock(mutex_);
  if (how == Restore::for_good) restored_for_good_ = true;
  // A stop has already put the saved modes back, and the terminal may now
  // belong to another job, whose modes are not ours to touch (and a change
  // from the background would stop the launcher with SIGTTOU).
  const bool already_back = how == Restore::for_good && suspended_;
  if (saved_ && !already_back) ::tcsetattr(fd_, TCSANOW, &*saved_);
  last_words::forgetConsole();
  if (saved_ && how == Restore::for_now) suspended_ = true;
  // After the console, for the same reason as in enterRawMode.
  setStandardErrorRaw(false);
}

bool ConsoleStream::resumeRawMode() const {
  std::lock_guard lock(mutex_);
  if (!saved_ || restored_for_good_) return false;
  if (err_on_console_) setStandardErrorRaw(true);
  last_words::keepConsole(fd_, *saved_);
  if (::tcsetattr(fd_, TCSANOW, &raw_) != 0) {
    last_words::forgetConsole();
    setStandardErrorRaw(false);
    return false;
  }
  suspended_ = false;
  return true;
}

bool ConsoleStream::isRaw() const {
  std::lock_guard lock(mutex_);
  return saved_ && !suspended_ && !restored_for_good_;
}

bool ConsoleStream::suspended() const {
  std::lock_guard lock(mutex_);
  return saved_ && suspended_ && !restored_for_good_;
}

std::optional<struct termios> ConsoleStream::savedState() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

Status setRawTerminal(const Console& console, bool wanted) {
  // Output needs no change of its own.
  return setRawMode(console, wanted);
}

}  // namespace vornex::console
