#include "src/signalhandler/relay.hpp"

#include <signal.h>

namespace vornex::signalhandler {

void forwardSignal(const Context& context, engine::EngineClient& client, const std::string& exec_id,
                   int signo) {
  auto inspected = client.InspectExec(context, exec_id);
  // The engine keeps reporting the Pid of an exec whose process has ended,
  // and the host may since have given that number to an unrelated process:
  // only a running exec's Pid names the command.
  long long pid = inspected && inspected->Running ? inspected->Pid : 0;
  // kill() with 0 or a negative id would signal a whole process group,
  // possibly the launcher's own: only a real process id is ever a target.
  if (pid <= 0 || pid > static_cast<long long>(INT32_MAX)) return;
  (void)::kill(static_cast<pid_t>(pid), signo);
}

}  // namespace vornex::signalhandler
