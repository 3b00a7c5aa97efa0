#pragma once

#include <functional>
#include <memory>

#include "src/signals/signal_hub.hpp"

namespace vornex::run {

// Takes the signals that end the run (SIGINT, SIGHUP, SIGTERM, SIGQUIT,
// unless the launcher was started with them ignored) from now on, in the
// caller's thread: one that arrives before the task below runs still reaches
// it instead of ending the launcher with the default action.
std::shared_ptr<SignalQueue> subscribeShutdown();

// Waits for the first signal of the queue and hands it to end_run, which
// passes it on and ends the process.  Run it in a thread of its own, with the
// queue of subscribeShutdown.
[[noreturn]] void endOnSignal(std::shared_ptr<SignalQueue> queue,
                              const std::function<void(int signo)>& end_run);

}  // namespace vornex::run
