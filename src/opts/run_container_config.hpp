#pragma once
// RunContainerConfig: which container the run targets.

#include <string>

#include "src/base/result.hpp"
#include "src/opts/env.hpp"

namespace vornex::opts {

inline constexpr const char* kNamespace = "mirevast";

struct RunContainerConfig {
  std::string container_namespace = kNamespace;
  std::string container_name;  // MV_CONTAINERNAME, never empty

  // The container's name at the engine, "mirevast_web" for web.
  std::string fullName() const { return container_namespace + "_" + container_name; }
};

// The target from MV_CONTAINERNAME; the error "Container name is required"
// when it is unset or empty.
Result<RunContainerConfig> getRunContainerConfig(const EnvironmentLookup& lookup);

}  // namespace vornex::opts
