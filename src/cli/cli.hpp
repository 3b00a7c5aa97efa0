#pragma once
// Cli: the console context of a run.  Built once by NewCLI, then shared
// read-only by every task; only the raw-mode state of a console stream
// (raw_mode.hpp) changes, under its own lock.

#include <memory>

#include "engine/client.hpp"
#include "src/cli/raw_mode.hpp"

namespace vornex::cli {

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
