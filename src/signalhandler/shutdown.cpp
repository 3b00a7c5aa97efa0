#include "src/signalhandler/shutdown.hpp"

#include <signal.h>

#include <memory>

#include "src/cli/hijack.hpp"
#include "src/helper/signal_hub.hpp"
#include "src/helper/sys.hpp"
#include "src/signalhandler/relay.hpp"

namespace vornex::signalhandler {

std::shared_ptr<SignalQueue> subscribeShutdown() {
  auto queue = std::make_shared<SignalQueue>();
  (void)SignalHub::instance().subscribe(queue, {SIGINT, SIGHUP, SIGTERM, SIGQUIT});
  return queue;
}

void Shutdown(const Context& context, const cli::Cli& cli, std::string exec_id,
              std::shared_ptr<SignalQueue> queue) {
  std::optional<int> signo;
  while (!(signo = queue->take())) {
  }
  forwardSignal(context, *cli.Client, exec_id, *signo);
  // Leaving the console raw would leave the user's terminal without echo and
  // with broken line endings after a SIGTERM, SIGHUP or SIGQUIT.
  cli::putBackConsoleModes(cli.In.fd(), cli.In.savedState());
  sys::exitNow(1);
}

}  // namespace vornex::signalhandler
