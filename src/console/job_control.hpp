#pragma once
// Job control for a console in raw mode.  A stop (SIGTSTP, SIGTTIN, SIGTTOU)
// puts the console's saved modes back before the process stops, as the
// shell's user expects of a stopped job; once continued and in the
// foreground again, the console is switched raw again and the window size
// sent anew (a window change in the meantime went to another job).

#include <memory>

#include "src/console/console.hpp"
#include "src/signals/signal_hub.hpp"

namespace vornex::console {

// Follows the stop signals and SIGCONT from the call on, in a task of its
// own, until end().  Start it once raw mode is on; the console lives for the run.
class RawModeStops {
 public:
  static std::shared_ptr<RawModeStops> start(const Console& console);

  // Withdraws from the signals, which get their default actions back; call it
  // once the console is restored for good.
  void end();

  explicit RawModeStops(std::shared_ptr<SignalQueue> queue) : queue_(std::move(queue)) {}

 private:
  std::shared_ptr<SignalQueue> queue_;
};

}  // namespace vornex::console
