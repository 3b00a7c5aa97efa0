#pragma once
// Cli: the console context of a run.  Built once by NewCLI, then shared
// read-only by every task; only the saved terminal state of a console stream
// changes, under its own lock.

#include <termios.h>

#include <memory>
#include <mutex>
#include <optional>

#include "engine/client.hpp"

namespace vornex::cli {

// Standard input or output: its descriptor, whether it is a terminal (fixed
// when the Cli is built), and the attributes raw mode saved to restore later.
class ConsoleStream {
 public:
  ConsoleStream(int fd, bool terminal) noexcept : fd_(fd), terminal_(terminal) {}

  int fd() const noexcept { return fd_; }
  bool isTerminal() const noexcept { return terminal_; }

  void saveState(const struct termios& attributes) const;
  void forgetState() const;
  std::optional<struct termios> savedState() const;

 private:
  int fd_;
  bool terminal_;
  mutable std::mutex mutex_;
  mutable std::optional<struct termios> saved_;
};

struct Cli {
  std::shared_ptr<engine::EngineClient> Client;
  ConsoleStream In;
  ConsoleStream Out;
  int Err;  // standard error: written, never queried
};

// Creates the engine client from the environment, makes sure the engine
// answers, and takes the standard streams.  Fails when the settings cannot
// make a client or the engine does not answer.
Result<std::unique_ptr<Cli>> NewCLI(const Context& context);

}  // namespace vornex::cli
