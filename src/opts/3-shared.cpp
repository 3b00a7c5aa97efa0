/*
 * Copies environment variables into strings; getEnv builds on lookupEnv and merges unset with
 * empty, which lookupEnv keeps apart.
 */
#include "src/opts/3-shared.hpp"

#include <cstdlib>

namespace vornex::opts {

std::optional<std::string> lookupEnv(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string getEnv(const char* name) {
  return lookupEnv(name).value_or(std::string());
}

}  // namespace vornex::opts
