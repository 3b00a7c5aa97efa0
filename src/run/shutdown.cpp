#include "src/run/shutdown.hpp"

#include <memory>
#include <thread>

namespace vornex::run {

std::shared_ptr<SignalQueue> subscribeShutdown() {
  auto queue = std::make_shared<SignalQueue>();
  (void)SignalHub::instance().subscribe(queue, SignalRole::end_run);
  return queue;
}

void endOnSignal(std::shared_ptr<SignalQueue> queue,
                 const std::function<void(int signo)>& end_run) {
  for (;;) {
    if (auto signo = queue->take()) end_run(*signo);
  }
}

}  // namespace vornex::run
