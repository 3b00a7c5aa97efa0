#include "src/signalhandler/reload.hpp"

#include <memory>

#include "src/helper/signal_hub.hpp"

namespace vornex::signalhandler {

std::shared_ptr<SignalQueue> subscribeReload() {
  auto queue = std::make_shared<SignalQueue>();
  (void)SignalHub::instance().subscribe(queue, SignalRole::pass_on);
  return queue;
}

void Reload(CommandRelay& relay, std::shared_ptr<SignalQueue> queue) {
  for (;;) {
    if (auto signo = queue->take()) (void)relay.passOn(*signo, Reach::process);
  }
}

}  // namespace vornex::signalhandler
