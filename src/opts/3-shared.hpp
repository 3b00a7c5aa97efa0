#pragma once
// Environment lookups shared by the settings readers.

#include <optional>
#include <string>

namespace vornex::opts {

// The variable's value, or nothing when it is unset.
std::optional<std::string> lookupEnv(const char* name);

// The variable's value, or "" when it is unset.
std::string getEnv(const char* name);

}  // namespace vornex::opts
