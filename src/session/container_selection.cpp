#include "src/session/container_selection.hpp"

#include <algorithm>

namespace vornex::session {

std::optional<engine::ContainerSummary> pickByExactName(
    const std::vector<engine::ContainerSummary>& containers, const std::string& full_name) {
  const std::string wanted = "/" + full_name;
  for (const auto& container : containers) {
    if (std::find(container.Names.begin(), container.Names.end(), wanted) !=
        container.Names.end()) {
      return container;
    }
  }
  return std::nullopt;
}

bool isContainerNamePart(std::string_view name) {
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == '-';
  });
}

Result<std::optional<engine::ContainerSummary>> selectContainer(
    engine::EngineClient& client, const opts::RunContainerConfig& config) {
  if (!isContainerNamePart(config.container_name)) {
    return std::optional<engine::ContainerSummary>();
  }
  const std::string full_name = config.fullName();
  auto containers = client.listContainers(engine::Filters{{"name", {full_name}}});
  if (!containers) return containers.error();
  return pickByExactName(containers.value(), full_name);
}

}  // namespace vornex::session
