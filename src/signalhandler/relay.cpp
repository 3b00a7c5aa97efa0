#include "src/signalhandler/relay.hpp"

#include <signal.h>

#include <thread>

namespace vornex::signalhandler {

void forwardSignal(const Context& context, engine::EngineClient& client, const std::string& exec_id,
                   int signo, std::chrono::milliseconds pid_patience) {
  constexpr auto kPidPoll = std::chrono::milliseconds(10);
  const auto give_up = std::chrono::steady_clock::now() + pid_patience;
  long long pid = 0;
  for (;;) {
    auto inspected = client.InspectExec(context, exec_id);
    // The engine keeps reporting the Pid of an exec whose process has ended,
    // and the host may since have given that number to an unrelated process:
    // only a running exec's Pid names the command.
    if (!inspected || !inspected->Running) return;
    pid = inspected->Pid;
    if (pid != 0 || std::chrono::steady_clock::now() >= give_up) break;
    std::this_thread::sleep_for(kPidPoll);
  }
  // kill() with 0 or a negative id would signal a whole process group,
  // possibly the launcher's own: only a real process id is ever a target.
  if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) return;
  (void)::kill(static_cast<pid_t>(pid), signo);
}

}  // namespace vornex::signalhandler
