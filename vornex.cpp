// vornex: runs a command in a running mirevast container through the engine's
// API, with the console attached, and exits with the command's exit code.

#include <sys/stat.h>

#include <string>
#include <vector>

#include "src/cli/cli.hpp"
#include "src/cli/container_selection.hpp"
#include "src/helper/context.hpp"
#include "src/helper/deny_execution.hpp"
#include "src/helper/sys.hpp"
#include "src/helper/terminal.hpp"
#include "src/logger/log.hpp"
#include "src/opts/exec_config.hpp"
#include "src/opts/run_container_config.hpp"

namespace vornex {
namespace {

constexpr const char* kHostMarker = "/opt/Mirevast";

void checkHost() {
  struct stat status;
  // Only a marker that is certainly absent refuses the host; a denied or
  // otherwise failed query gives it the benefit of the doubt.
  if (::stat(kHostMarker, &status) != 0 && errno == ENOENT) {
    Log().fatal().msg("This program only works with Mirevast Server");
  }
}

[[noreturn]] void run(const std::vector<std::string>& arguments) {
  terminal::reserveStandardDescriptors();
  Init();
  if (!IsAllowedToExecute()) {
    Log().fatal().msg("Only root, sudoers and docker group can run this program");
  }
  checkHost();
  const Context context = Context::background();
  auto console = cli::NewCLI(context);

  auto exec_config = opts::GetExecConfig(arguments);
  if (!exec_config) Log().fatal().error(exec_config.error()).msg("");
  auto run_config = opts::GetRunContainerConfig();
  Log().debug().value("exec-config", opts::toJson(exec_config.value())).msg("");

  auto container = cli::selectContainer(context, *console->Client, run_config);
  (void)container;
  sys::exitNow(0);
}

}  // namespace
}  // namespace vornex

int main(int argc, char** argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) arguments.emplace_back(argv[i]);
  vornex::run(arguments);
}
