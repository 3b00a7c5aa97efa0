#pragma once
// RunContainerConfig: which container the run targets.

#include <string>

#include "src/helper/result.hpp"
#include "src/opts/env.hpp"

namespace vornex::opts {

inline constexpr const char* kNamespace = "mirevast";

struct RunContainerConfig {
  std::string Namespace = kNamespace;
  std::string ContainerName;  // MV_CONTAINERNAME, never empty

  // The container's name at the engine, "mirevast_web" for web.
  std::string fullName() const { return Namespace + "_" + ContainerName; }
};

// The target from MV_CONTAINERNAME; the error "Container name is required"
// when it is unset or empty.
Result<RunContainerConfig> GetRunContainerConfig(const EnvironmentLookup& lookup);

}  // namespace vornex::opts
