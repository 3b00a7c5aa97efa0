#pragma once
// Passing a signal on to the exec's main process on the host.

#include <string>

#include "src/cli/cli.hpp"

namespace vornex::signalhandler {

// Asks the engine for the exec's current Pid and sends signo to it when the
// exec is running and the Pid positive.  Failures are silent: the process may
// be gone or not ours.
void forwardSignal(const Context& context, engine::EngineClient& client, const std::string& exec_id,
                   int signo);

}  // namespace vornex::signalhandler
