#pragma once
// Which engine the docker client's own configuration chooses when
// DOCKER_HOST is unset: DOCKER_CONTEXT, else the currentContext of
// config.json, found in the client's context store.  Anything in the way is
// an error that names the file or context, never a quiet fall-back to the
// local engine, which would run the command in the wrong container.

#include <functional>
#include <optional>
#include <string>

#include "src/base/result.hpp"
#include "src/opts/env.hpp"

namespace vornex::engine {

// The home directory of the caller; nullopt when it has none.
using HomeDirectoryLookup = std::function<std::optional<std::string>()>;

// The client configuration's files, behind an interface so that tests can
// place failures that real files cannot show to root (a denied read).
class ConfigFiles {
 public:
  virtual ~ConfigFiles() = default;
  // The bytes of a regular file; nullopt when nothing is at path.  Errors
  // name the path.
  virtual Result<std::optional<std::string>> read(const std::string& path) const = 0;
  // Whether a directory is at path; false when nothing is there.
  virtual Result<bool> isDirectory(const std::string& path) const = 0;
};

// The real file system.
const ConfigFiles& systemConfigFiles();

// A named context's docker endpoint.
struct ContextEndpoint {
  std::string name;
  std::string host;           // Endpoints.docker.Host, not yet checked
  std::string tls_directory;  // contexts/tls/<digest>/docker; "" when it keeps no TLS files
  std::string meta_path;      // the meta.json it was read from
  std::string chosen_by;      // "DOCKER_CONTEXT" or "the currentContext of <config.json>"
};

// ~ as the shell reads it: HOME, or caller_home (asked only then) when HOME
// is unset or empty, without trailing slashes ("/" becomes "").  nullopt
// when neither names one.
std::optional<std::string> tildeDirectory(const opts::EnvironmentLookup& lookup,
                                          const HomeDirectoryLookup& caller_home);

// The context the configuration names, or nullopt for the default endpoint
// (the name "default", or no config.json, or one without currentContext).
// Errors are ErrorKind::settings.
Result<std::optional<ContextEndpoint>> chooseContext(const opts::EnvironmentLookup& lookup,
                                                     const HomeDirectoryLookup& caller_home,
                                                     const ConfigFiles& files);

}  // namespace vornex::engine
