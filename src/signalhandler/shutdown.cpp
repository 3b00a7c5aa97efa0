#include "src/signalhandler/shutdown.hpp"

#include <signal.h>

#include <chrono>
#include <memory>
#include <thread>

#include "src/helper/signal_hub.hpp"
#include "src/helper/sys.hpp"
#include "src/helper/termination.hpp"
#include "src/logger/log.hpp"
#include "src/signalhandler/relay.hpp"

namespace vornex::signalhandler {

std::shared_ptr<SignalQueue> subscribeShutdown() {
  auto queue = std::make_shared<SignalQueue>();
  if (SignalHub::instance().subscribe(queue, {SIGINT, SIGHUP, SIGTERM, SIGQUIT})) {
    TerminationForward::instance().expect();
  }
  return queue;
}

void Shutdown(const Context& context, const cli::Cli& cli, CommandTarget target, bool tty,
              std::shared_ptr<SignalQueue> queue, std::chrono::milliseconds patience) {
  std::optional<int> signo;
  while (!(signo = queue->take())) {
  }
  const auto deadline = std::chrono::steady_clock::now() + patience;
  TerminationForward::instance().begin(deadline);
  // The engine may never answer the inspection (or the connection attempt
  // may hang): the forward runs in a task of its own and is waited for only
  // so long.  The context, the client and the Cli live for the whole run.
  std::thread([&context, &cli, target = std::move(target), tty, signo = *signo] {
    auto process = forwardSignal(context, *cli.Client, target, signo);
    if (process && tty) hangUpIfIgnored(*process, signo);
    TerminationForward::instance().finish();
  }).detach();
  TerminationForward::instance().waitUntil(deadline);
  TerminationForward::instance().finish();
  // Leaving the console raw would leave the user's terminal without echo and
  // with broken line endings after a SIGTERM, SIGHUP or SIGQUIT.
  cli.In.restoreSavedModes();
  sys::exitNow(1);
}

}  // namespace vornex::signalhandler
