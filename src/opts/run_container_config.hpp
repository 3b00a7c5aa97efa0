#pragma once
// RunContainerConfig: which container the run targets.

#include <optional>
#include <string>

namespace vornex::opts {

inline constexpr const char* kNamespace = "mirevast";

struct RunContainerConfig {
  std::string Namespace = kNamespace;
  std::string ContainerName;  // MV_CONTAINERNAME, never empty

  // The container's name at the engine, "mirevast_web" for web.
  std::string fullName() const { return Namespace + "_" + ContainerName; }
};

// The target from MV_CONTAINERNAME; nothing when it is unset or empty.
std::optional<RunContainerConfig> readRunContainerConfig();

// As above, but a missing name is a fatal report "Container name is required".
RunContainerConfig GetRunContainerConfig();

}  // namespace vornex::opts
