#pragma once
// An environment for the settings readers that is a table, so a test never
// changes the process environment; and, for what only the process
// environment reaches (OpenSSL's SSL_CERT_FILE, TZ), a variable set for the
// length of a scope.

#include <stdlib.h>
#include <time.h>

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

// Sets (or with nullopt unsets) an environment variable and puts the old value
// back afterwards.  Re-reads the time zone when the variable is TZ.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    apply(value);
  }
  ~ScopedEnv() { apply(old_); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  void apply(const std::optional<std::string>& value) {
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
    if (name_ == "TZ") ::tzset();
  }
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace vornex::test_support
