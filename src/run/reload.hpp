#pragma once

#include <memory>

#include "src/command/relay.hpp"
#include "src/signals/signal_hub.hpp"

namespace vornex::run {

// Takes the signals passed on (SIGUSR1, SIGUSR2, unless the launcher was
// started with them ignored) from now on, in the caller's thread, so none
// sent after this is missed while the task below starts.
std::shared_ptr<SignalQueue> subscribeReload();

// Passes every signal of the queue on to the command's process for the rest
// of the run.  Never returns; run it in a thread of its own, with the queue
// of subscribeReload.  The relay lives for the whole run.
[[noreturn]] void passOnSignals(command::CommandRelay& relay, std::shared_ptr<SignalQueue> queue);

}  // namespace vornex::run
