#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "src/cli/cli.hpp"
#include "src/helper/signal_hub.hpp"
#include "src/helper/termination.hpp"
#include "src/signalhandler/command_process.hpp"

namespace vornex::signalhandler {

// Takes SIGINT, SIGHUP, SIGTERM and SIGQUIT from now on, in the caller's
// thread: a signal that arrives before the task below runs still reaches it
// instead of ending the launcher with the default action.
std::shared_ptr<SignalQueue> subscribeShutdown();

// Waits for the first SIGINT, SIGHUP, SIGTERM or SIGQUIT, forwards it to the
// command's process, puts the console input back in its saved modes if raw
// mode changed them, and ends the process with status 1.  With a TTY the
// launcher's end is a hang-up of the command's terminal: a command that
// ignores the signal passed on gets SIGHUP as well (one that handles it is
// left to do so).  A forward that is not over within patience (the engine
// does not answer) is left behind: the process ends all the same.  Run it in
// a thread of its own, with the queue of subscribeShutdown.
[[noreturn]] void Shutdown(const Context& context, const cli::Cli& cli, CommandTarget target,
                           bool tty, std::shared_ptr<SignalQueue> queue,
                           std::chrono::milliseconds patience = kTerminationForwardPatience);

}  // namespace vornex::signalhandler
