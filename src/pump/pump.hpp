#pragma once
// The pump between the console and the attached engine connection.  With a
// TTY it puts the console into raw mode, filters the detach keys from the
// input and copies the output unchanged; without one it splits the engine's
// multiplexed output into standard output and error.  The end of the input
// reaches the engine as a half-close.

#include <memory>
#include <optional>
#include <string>

#include "src/base/io.hpp"
#include "src/console/console.hpp"
#include "src/engine/attached_connection.hpp"

namespace vornex::pump {

struct Pump {
  const console::Console& console;
  std::shared_ptr<ReadCloser> input;  // may be absent
  std::shared_ptr<Writer> output;     // may be absent
  std::shared_ptr<Writer> error;      // may be absent
  std::shared_ptr<engine::AttachedConnection> connection;
  bool tty = false;
  std::string detach_keys;  // empty: Ctrl-P Ctrl-Q

  // Runs until the output ends, the input ends with no output to wait for, or
  // the detach keys are typed; restores the console on every return.
  Status run();
};

}  // namespace vornex::pump
