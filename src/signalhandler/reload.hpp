#pragma once

#include <string>

#include "src/cli/cli.hpp"

namespace vornex::signalhandler {

// Forwards every SIGUSR1 and SIGUSR2 to the exec's process for the rest of
// the run.  Never returns; run it in a thread of its own.
[[noreturn]] void Reload(const Context& context, const cli::Cli& cli, std::string exec_id);

}  // namespace vornex::signalhandler
