/*
 * Looks up the container name and refuses an empty one before building a config, so each returned
 * config has a name.
 */
#include "src/opts/run_container_config.hpp"

namespace vornex::opts {

Result<RunContainerConfig> getRunContainerConfig(const EnvironmentLookup& lookup) {
  std::string name = getEnv(lookup, "MV_CONTAINERNAME");
  if (name.empty()) return Error("Container name is required");
  RunContainerConfig config;
  config.container_name = std::move(name);
  return config;
}

}  // namespace vornex::opts
