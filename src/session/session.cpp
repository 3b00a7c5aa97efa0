#include "src/session/session.hpp"

#include <unistd.h>

#include "src/base/terminal.hpp"
#include "src/logger/log.hpp"

namespace vornex::session {

Result<std::unique_ptr<Session>> openSession() {
  auto client = engine::EngineClient::fromEnvironment();
  if (!client) return client.error();
  if (auto probe = client.value()->probeEngine(); !probe) return probe.error();
  log().debug().text("api-version", client.value()->apiVersion()).msg("");

  bool in_terminal = terminal::takeStandardStream(STDIN_FILENO);
  bool out_terminal = terminal::takeStandardStream(STDOUT_FILENO);
  return std::unique_ptr<Session>(new Session{
      std::move(client.value()),
      console::Console{console::ConsoleStream(STDIN_FILENO, in_terminal),
                       console::ConsoleStream(STDOUT_FILENO, out_terminal), STDERR_FILENO}});
}

}  // namespace vornex::session
