#include "src/cli/cli.hpp"

#include <unistd.h>

#include <cerrno>

#include "src/helper/sys.hpp"
#include "src/helper/terminal.hpp"
#include "src/logger/log.hpp"

namespace vornex::cli {

Status ConsoleStream::enterRawMode(const struct termios& saved, const struct termios& raw,
                                   bool err_on_console) const {
  std::lock_guard lock(mutex_);
  // Saved before the switch: a termination signal that arrives while it
  // happens waits for the lock and then finds the attributes to put back.
  saved_ = saved;
  raw_ = raw;
  err_on_console_ = err_on_console;
  restored_for_good_ = false;
  suspended_ = false;
  // Switched before the console, so a log line in between gets an extra CR
  // at worst rather than none.
  if (err_on_console_) setStandardErrorRaw(true);
  if (::tcsetattr(fd_, TCSANOW, &raw_) != 0) {
    int err = errno;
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
  if (saved_ && how == Restore::for_now) suspended_ = true;
  // After the console, for the same reason as in enterRawMode.
  setStandardErrorRaw(false);
}

bool ConsoleStream::resumeRawMode() const {
  std::lock_guard lock(mutex_);
  if (!saved_ || restored_for_good_) return false;
  if (err_on_console_) setStandardErrorRaw(true);
  if (::tcsetattr(fd_, TCSANOW, &raw_) != 0) {
    setStandardErrorRaw(false);
    return false;
  }
  suspended_ = false;
  return true;
}

std::optional<struct termios> ConsoleStream::savedState() const {
  std::lock_guard lock(mutex_);
  return saved_;
}

Result<std::unique_ptr<Cli>> NewCLI(const Context& context) {
  auto client = engine::EngineClient::FromEnvironment();
  if (!client) return client.error();
  if (auto probe = client.value()->ProbeEngine(context); !probe) return probe.error();
  Log().debug().text("api-version", client.value()->ApiVersion()).msg("");

  bool in_terminal = terminal::takeStandardStream(STDIN_FILENO);
  bool out_terminal = terminal::takeStandardStream(STDOUT_FILENO);
  return std::unique_ptr<Cli>(new Cli{std::move(client.value()),
                                      ConsoleStream(STDIN_FILENO, in_terminal),
                                      ConsoleStream(STDOUT_FILENO, out_terminal), STDERR_FILENO});
}

}  // namespace vornex::cli
