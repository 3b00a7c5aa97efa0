#pragma once
// ExecConfig: the settings of the exec instance, read from the environment and
// the command line.  Its JSON form is both the exec creation body and the
// logged exec-config value, so the two are byte-identical.

#include <optional>
#include <string>
#include <vector>

#include "src/base/result.hpp"
#include "src/opts/env.hpp"

namespace vornex::opts {

struct ExecConfig {
  std::string User;  // "uid:gid" of the account named by USER
  bool Privileged = false;
  bool Tty = false;
  bool AttachStdin = true;
  bool AttachStderr = true;
  bool AttachStdout = true;
  bool Detach = false;
  std::string DetachKeys;                       // empty: the default keys
  std::optional<std::vector<std::string>> Env;  // never set: null
  std::string WorkingDir;
  std::vector<std::string> Cmd;
};

inline constexpr const char* kDefaultCommand = "/bin/bash";

// The exec settings for this run; arguments are the command line after the
// program name, the environment read through lookup; tty: the command gets a
// TTY (standard input and output are both terminals, as the session found
// them).  Fails only when USER names no account.
Result<ExecConfig> getExecConfig(const std::vector<std::string>& arguments,
                                 const EnvironmentLookup& lookup, bool tty);

// The command: the arguments unchanged, or "/bin/bash" for none or one empty.
std::vector<std::string> commandFromArguments(const std::vector<std::string>& arguments);

// MV_WORKDIR, or "/" when unset or empty.
std::string getWorkDir(const EnvironmentLookup& lookup);

// "uid:gid" of the named account's user ID and primary group.
Result<std::string> userOfAccount(const std::string& name);

// The JSON object, keys in declaration order, no blanks, HTML-safe strings.
// It is the logged exec-config value.
std::string toJson(const ExecConfig& config);

// The exec creation body: toJson(config), followed by "ConsoleSize" [rows,
// columns] as its last member.  The size belongs to the console of this
// moment, not to the exec settings, so the logged exec-config leaves it out.
std::string toJson(const ExecConfig& config, unsigned rows, unsigned columns);

}  // namespace vornex::opts
