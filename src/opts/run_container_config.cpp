#include "src/opts/run_container_config.hpp"

#include "src/logger/log.hpp"
#include "src/opts/3-shared.hpp"

namespace vornex::opts {

std::optional<RunContainerConfig> readRunContainerConfig() {
  std::string name = getEnv("MV_CONTAINERNAME");
  if (name.empty()) return std::nullopt;
  RunContainerConfig config;
  config.ContainerName = std::move(name);
  return config;
}

RunContainerConfig GetRunContainerConfig() {
  auto config = readRunContainerConfig();
  if (!config) Log().fatal().msg("Container name is required");
  return std::move(*config);
}

}  // namespace vornex::opts
