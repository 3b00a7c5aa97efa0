#pragma once
// The pump between the console and the attached engine connection.  With a
// TTY it puts the console into raw mode, filters the detach keys from the
// input and copies the output unchanged; without one it splits the engine's
// multiplexed output into standard output and error.  The end of the input
// reaches the engine as a half-close.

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

}  // namespace vornex::cli
