#include "src/cli/cli.hpp"

#include <unistd.h>

#include <cerrno>

#include "src/helper/sys.hpp"
#include "src/helper/terminal.hpp"
#include "src/logger/log.hpp"

namespace vornex::cli {

Result<std::unique_ptr<Cli>> NewCLI(const Context& context) {
  auto client = engine::EngineClient::FromEnvironment();
  if (!client) return client.error();
  if (auto probe = client.value()->ProbeEngine(context); !probe) return probe.error();
  Log().debug().text("api-version", client.value()->ApiVersion()).msg("");

  bool in_terminal = terminal::takeStandardStream(STDIN_FILENO);
  bool out_terminal = terminal::takeStandardStream(STDOUT_FILENO);
  return std::unique_ptr<Cli>(new Cli{std::move(client.value()),
                                      ConsoleStream(STDIN_FILENO, in_terminal),
                                      ConsoleStream(STDOUT_FILENO, out_terminal), STDERR_FILENO});
}

}  // namespace vornex::cli
