#pragma once
// An environment for the settings readers that is a table, so a test never
// changes the process environment.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "src/opts/env.hpp"

namespace vornex::test_support {

inline opts::EnvironmentLookup tableEnvironment(std::map<std::string, std::string> table) {
  return [table = std::move(table)](std::string_view name) -> std::optional<std::string> {
    auto found = table.find(std::string(name));
    if (found == table.end()) return std::nullopt;
    return found->second;
  };
}

}  // namespace vornex::test_support
