#pragma once
// Finding the running target container.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/client.hpp"
#include "src/opts/run_container_config.hpp"

namespace vornex::session {

// The first container, in the engine's order, one of whose names is exactly
// "/" + full_name.  The engine's name filter matches substrings, so a running
// mirevast_webapp must not stand in for a stopped mirevast_web.
std::optional<engine::ContainerSummary> pickByExactName(
    const std::vector<engine::ContainerSummary>& containers, const std::string& full_name);

// Whether name (as given, without the mirevast_ prefix) can be part of a
// container's name: only ASCII letters, digits, '_', '.' and '-'.
bool isContainerNamePart(std::string_view name);

// Lists the running containers filtered by the full name and returns the
// target, nothing when none matches; fails when the listing fails.  A name
// that no container can have matches nothing, and the engine is not asked:
// its name filter also matches a linked container's "/mirevast_x/alias",
// which would lead out of the mirevast_ containers.
Result<std::optional<engine::ContainerSummary>> selectContainer(
    engine::EngineClient& client, const opts::RunContainerConfig& config);

}  // namespace vornex::session
