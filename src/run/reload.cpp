/*
 * Subscribes a queue to the passed-on signals and forwards what arrives there to the command's
 * process.
 */
#include "src/run/reload.hpp"

#include <memory>

#include "src/signals/signal_hub.hpp"

namespace vornex::run {

std::shared_ptr<SignalQueue> subscribeReload() {
  auto queue = std::make_shared<SignalQueue>();
  (void)SignalHub::instance().subscribe(queue, SignalRole::pass_on);
  return queue;
}

void passOnSignals(command::CommandRelay& relay, std::shared_ptr<SignalQueue> queue) {
  for (;;) {
    // The result is dropped, so the loop goes on to the next signal whatever passOn returns.
    if (auto signo = queue->take()) (void)relay.passOn(*signo, command::Reach::process);
  }
}

}  // namespace vornex::run
