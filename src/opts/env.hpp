#pragma once
// Environment look-ups.  Readers of settings take a lookup rather than call
// getenv, so tests hand them a table instead of changing the process
// environment.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace vornex::opts {

// Looks a variable up; nullopt when it is unset.
using EnvironmentLookup = std::function<std::optional<std::string>(std::string_view name)>;

// The lookup over the process environment.
EnvironmentLookup processEnvironment();

// The variable's value, or "" when it is unset.
std::string getEnv(const EnvironmentLookup& lookup, std::string_view name);

}  // namespace vornex::opts
