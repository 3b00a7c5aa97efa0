/*
 * One listing request narrows the candidates on the engine's side, and a whole-string comparison
 * here then settles which one, if any, is the target.
 */
#include "src/cli/container_selection.hpp"

#include <algorithm>

namespace vornex::cli {

std::optional<engine::ContainerSummary> pickByExactName(
    const std::vector<engine::ContainerSummary>& containers, const std::string& full_name) {
  // For full_name mirevast_web this is "/mirevast_web", since the engine reports names with a
  // leading slash.
  const std::string wanted = "/" + full_name;
  for (const auto& container : containers) {
    if (std::find(container.Names.begin(), container.Names.end(), wanted) !=
        container.Names.end()) {
      // Returned as a copy, so it outlives the list that selectContainer drops.
      return container;
    }
  }
  return std::nullopt;
}

Result<std::optional<engine::ContainerSummary>> selectContainer(
    const Context& context, engine::EngineClient& client, const opts::RunContainerConfig& config) {
  const std::string full_name = config.fullName();
  auto containers = client.ListContainers(context, engine::Filters{{"name", {full_name}}});
  if (!containers) return containers.error();
  return pickByExactName(containers.value(), full_name);
}

}  // namespace vornex::cli
