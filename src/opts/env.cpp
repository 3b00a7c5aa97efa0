/*
 * Wraps getenv in a callable that settings readers take as a parameter.
 */
#include "src/opts/env.hpp"

#include <cstdlib>

namespace vornex::opts {

EnvironmentLookup processEnvironment() {
  return [](std::string_view name) -> std::optional<std::string> {
    // getenv needs a terminated string, which a string_view does not promise.
    const char* value = std::getenv(std::string(name).c_str());
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
}

std::string getEnv(const EnvironmentLookup& lookup, std::string_view name) {
  return lookup(name).value_or(std::string());
}

}  // namespace vornex::opts
