#pragma once
// Passing a signal on to the exec's main process on the host.

#include <chrono>
#include <string>

#include "src/cli/cli.hpp"

namespace vornex::signalhandler {

// How long a running exec without a Pid is asked again.  The engine marks an
// exec running a moment before it records the process id, while the command
// may already be under way (even have written its first output): a signal
// sent in that moment must not be lost.
inline constexpr std::chrono::milliseconds kPidPatience{1000};

// Asks the engine for the exec's current Pid and sends signo to it when the
// exec is running and the Pid positive; a running exec whose Pid is still 0
// is asked again every few milliseconds, for at most pid_patience.  Failures
// are silent: the process may be gone or not ours.
void forwardSignal(const Context& context, engine::EngineClient& client, const std::string& exec_id,
                   int signo, std::chrono::milliseconds pid_patience = kPidPatience);

}  // namespace vornex::signalhandler
