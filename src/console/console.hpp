#pragma once
// The console of a run: the three standard streams, taken once at start-up
// and then shared read-only by every task; only the raw-mode state of a
// console stream (raw_mode.hpp) changes, under its own lock.

#include "src/console/raw_mode.hpp"

namespace vornex::console {

struct Console {
  ConsoleStream in;
  ConsoleStream out;
  int err;  // standard error: written, never queried
};

}  // namespace vornex::console
