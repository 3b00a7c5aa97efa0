#pragma once
// The session of a run: the engine client and the console.  Opened once at
// start-up, then shared read-only by every task of the run.

#include <memory>

#include "src/console/console.hpp"
#include "src/engine/client.hpp"

namespace vornex::session {

struct Session {
  std::shared_ptr<engine::EngineClient> client;
  console::Console console;
};

// Creates the engine client from the environment, makes sure the engine
// answers, and takes the standard streams.  Fails when the settings cannot
// make a client or the engine does not answer.
Result<std::unique_ptr<Session>> openSession();

}  // namespace vornex::session
