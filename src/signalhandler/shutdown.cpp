#include "src/signalhandler/shutdown.hpp"

#include <signal.h>

#include <memory>

#include "src/helper/sys.hpp"
#include "src/signalhandler/relay.hpp"
#include "src/signalhandler/signal_hub.hpp"

namespace vornex::signalhandler {

void Shutdown(const Context& context, const cli::Cli& cli, std::string exec_id) {
  auto queue = std::make_shared<SignalQueue>();
  (void)SignalHub::instance().subscribe(queue, {SIGINT, SIGHUP, SIGTERM, SIGQUIT});
  std::optional<int> signo;
  while (!(signo = queue->take())) {
  }
  forwardSignal(context, *cli.Client, exec_id, *signo);
  // The exit is immediate: nothing else runs first, the console included.  A
  // SIGINT reaches the raw-mode interrupt handler too, which restores it.
  sys::exitNow(1);
}

}  // namespace vornex::signalhandler
