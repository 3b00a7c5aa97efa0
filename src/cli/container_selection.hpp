#pragma once
// Finding the running target container.

#include <optional>
#include <string>
#include <vector>

#include "engine/client.hpp"
#include "src/opts/run_container_config.hpp"

namespace vornex::cli {

// The first container, in the engine's order, one of whose names is exactly
// "/" + full_name.  The engine's name filter matches substrings, so a running
// mirevast_webapp must not stand in for a stopped mirevast_web.
std::optional<engine::ContainerSummary> pickByExactName(
    const std::vector<engine::ContainerSummary>& containers, const std::string& full_name);

// Lists the running containers filtered by the full name and returns the
// target, nothing when none matches; fails when the listing fails.
Result<std::optional<engine::ContainerSummary>> selectContainer(
    const Context& context, engine::EngineClient& client, const opts::RunContainerConfig& config);

}  // namespace vornex::cli
