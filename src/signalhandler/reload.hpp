#pragma once

#include <memory>
#include <string>

#include "src/cli/cli.hpp"
#include "src/helper/signal_hub.hpp"
#include "src/signalhandler/command_process.hpp"

namespace vornex::signalhandler {

// Takes SIGUSR1 and SIGUSR2 from now on, in the caller's thread, so none
// sent after this is missed while the task below starts.
std::shared_ptr<SignalQueue> subscribeReload();

// Forwards every SIGUSR1 and SIGUSR2 to the command's process for the rest of
// the run.  Never returns; run it in a thread of its own, with the queue of
// subscribeReload.
[[noreturn]] void Reload(const Context& context, const cli::Cli& cli, CommandTarget target,
                         std::shared_ptr<SignalQueue> queue);

}  // namespace vornex::signalhandler
