#pragma once
// The pump between the console and the attached engine connection.  With a
// TTY it puts the console into raw mode, filters the detach keys from the
// input and copies the output unchanged; without one it splits the engine's
// multiplexed output into standard output and error.  The end of the input
// reaches the engine as a half-close.

#include <termios.h>

#include <memory>
#include <optional>
#include <string>

#include "engine/attached_connection.hpp"
#include "src/cli/cli.hpp"
#include "src/helper/context.hpp"
#include "src/helper/io.hpp"

namespace vornex::cli {

struct HijackedIOStreamer {
  const Cli& Streams;
  std::shared_ptr<ReadCloser> InputStream;  // may be absent
  std::shared_ptr<Writer> OutputStream;     // may be absent
  std::shared_ptr<Writer> ErrorStream;      // may be absent
  std::shared_ptr<engine::AttachedConnection> Resp;
  bool Tty = false;
  std::string DetachKeys;  // empty: Ctrl-P Ctrl-Q

  // Runs until the output ends, the input ends with no output to wait for, or
  // the detach keys are typed; restores the console on every return.
  Status Stream(const Context& context);
};

// Raw mode (cfmakeraw) on In, unless NORAW is set or In is no terminal; Out
// is left alone.
Status setRawTerminal(const Cli& cli);

// Puts back the attributes that raw mode saved for the console input at
// in_fd (nothing without them) and switches the log lines on standard error
// back to plain line feeds.  Every way out of raw mode goes through here: the
// pump's return, the raw-mode interrupt handler and the termination relay.
void restoreConsole(int in_fd, const std::optional<struct termios>& saved) noexcept;

// restoreConsole for cli's input, then closes input if given.
Status restoreTerminal(const Cli& cli, ReadCloser* input);

}  // namespace vornex::cli
