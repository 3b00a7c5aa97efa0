/*
 * Builds the exec settings from arguments and an environment lookup, and writes them out as JSON.
 * getExecConfig resolves the account first and returns its error, so no config comes back without
 * a resolved User. The toJson with a console size extends the text of the plain one, so a member
 * added there appears in both.
 */
#include "src/opts/exec_config.hpp"

#include <utility>

#include "src/access/accounts.hpp"
#include "src/base/json_writer.hpp"

namespace vornex::opts {

std::vector<std::string> commandFromArguments(const std::vector<std::string>& arguments) {
  // A single empty argument counts as none, but two empty ones pass through unchanged.
  if (arguments.empty() || (arguments.size() == 1 && arguments[0].empty())) {
    return {kDefaultCommand};
  }
  return arguments;
}

std::string getWorkDir(const EnvironmentLookup& lookup) {
  std::string dir = getEnv(lookup, "MV_WORKDIR");
  return dir.empty() ? "/" : dir;
}

Result<std::string> userOfAccount(const std::string& name) {
  auto account = accounts::byName(name);
  if (!account) return Error("user: unknown user " + name);
  return std::to_string(account->uid) + ":" + std::to_string(account->primary_group);
}

Result<ExecConfig> getExecConfig(const std::vector<std::string>& arguments,
                                 const EnvironmentLookup& lookup, bool tty) {
  auto user_name = lookup("USER");
  // An empty USER passes this test and goes on to the account lookup.
  if (!user_name) return Error("user: USER is not set");
  auto user = userOfAccount(*user_name);
  if (!user) return user.error();

  ExecConfig config;
  config.User = std::move(user.value());
  config.Tty = tty;
  config.Cmd = commandFromArguments(arguments);
  config.WorkingDir = getWorkDir(lookup);
  return config;
}

std::string toJson(const ExecConfig& config) {
  std::string out;
  out.reserve(256);
  out += "{\"User\":";
  json::appendString(out, config.User);
  // Each flag brings its own leading comma, since User is already written.
  const std::pair<const char*, bool> flags[] = {
      {"Privileged", config.Privileged},     {"Tty", config.Tty},
      {"AttachStdin", config.AttachStdin},   {"AttachStderr", config.AttachStderr},
      {"AttachStdout", config.AttachStdout}, {"Detach", config.Detach}};
  for (const auto& [name, value] : flags) {
    out += ",\"";
    out += name;
    out += "\":";
    out += value ? "true" : "false";
  }
  out += ",\"DetachKeys\":";
  json::appendString(out, config.DetachKeys);
  out += ",\"Env\":";
  // A null pointer marks an unset Env, as distinct from an empty list.
  json::appendStringList(out, config.Env ? &*config.Env : nullptr);
  out += ",\"WorkingDir\":";
  json::appendString(out, config.WorkingDir);
  out += ",\"Cmd\":";
  json::appendStringList(out, &config.Cmd);
  out += '}';
  return out;
}

std::string toJson(const ExecConfig& config, unsigned rows, unsigned columns) {
  std::string out = toJson(config);
  // Drops the closing brace so the object can take one more member: 24 rows and 80 columns end it
  // with ,"ConsoleSize":[24,80]}.
  out.pop_back();
  out += ",\"ConsoleSize\":[";
  out += std::to_string(rows);
  out += ',';
  out += std::to_string(columns);
  out += "]}";
  return out;
}

}  // namespace vornex::opts
