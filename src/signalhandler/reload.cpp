#include "src/signalhandler/reload.hpp"

#include <signal.h>

#include <memory>
#include <thread>

#include "src/helper/signal_hub.hpp"
#include "src/signalhandler/relay.hpp"

namespace vornex::signalhandler {

std::shared_ptr<SignalQueue> subscribeReload() {
  auto queue = std::make_shared<SignalQueue>();
  (void)SignalHub::instance().subscribe(queue, {SIGUSR1, SIGUSR2});
  return queue;
}

void Reload(const Context& context, const cli::Cli& cli, CommandTarget target,
            std::shared_ptr<SignalQueue> queue) {
  for (;;) {
    if (auto signo = queue->take()) (void)forwardSignal(context, *cli.Client, target, *signo);
  }
}

}  // namespace vornex::signalhandler
