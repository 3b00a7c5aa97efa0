#pragma once

#include <string>

#include "src/cli/cli.hpp"

namespace vornex::signalhandler {

// Waits for the first SIGINT, SIGHUP, SIGTERM or SIGQUIT, forwards it to the
// exec's process, puts the console input back in its saved modes if raw mode
// changed them, and ends the process with status 1.  Run it in a thread of
// its own.
[[noreturn]] void Shutdown(const Context& context, const cli::Cli& cli, std::string exec_id);

}  // namespace vornex::signalhandler
