#pragma once
// EngineClient: the launcher's only way to the container engine's HTTP API.
// Configured from DOCKER_HOST, DOCKER_API_VERSION, DOCKER_CERT_PATH and
// DOCKER_TLS_VERIFY; safe to call from several threads at once.

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/base/result.hpp"
#include "src/engine/attached_connection.hpp"
#include "src/engine/settings.hpp"

namespace vornex::engine {

// One entry of GET /containers/json, as far as the launcher reads it.
struct ContainerSummary {
  std::string Id;
  std::vector<std::string> Names;  // each with its leading "/"
};

// The parts of GET /exec/{id}/json the launcher reads.  A number beyond the
// range of long long is clamped to it.
struct ExecInspect {
  std::optional<long long> ExitCode;  // absent when missing, null or not an integer
  long long Pid = 0;                  // 0 when missing or null
  bool Running = false;
};

// The "filters" query: key -> values, e.g. {"name": {"mirevast_web"}}.
using Filters = std::map<std::string, std::vector<std::string>>;

class EngineClient {
 public:
  // Reads the connection settings from the environment.  Fails with the text
  // the user sees, e.g. "unable to parse docker host `%s`".
  static Result<std::shared_ptr<EngineClient>> fromEnvironment();
  // The same with settings given, e.g. parsed from another lookup.
  static Result<std::shared_ptr<EngineClient>> fromSettings(Settings settings);

  virtual ~EngineClient() = default;

  // Asks the engine whether it answers, and settles the API version every
  // later request uses.  Called once, before the client is shared.
  virtual Status probeEngine() = 0;
  // The API version in use: DOCKER_API_VERSION, or the one agreed with the
  // engine by probeEngine.  A double that does not speak versions is at 1.41.
  virtual std::string apiVersion() const { return std::string(kDefaultApiVersion); }
  // The engine's endpoint as texts name it (Settings::shownEndpoint).
  virtual std::string shownEndpoint() const { return {}; }
  virtual Result<std::vector<ContainerSummary>> listContainers(const Filters& filters) = 0;
  virtual Status inspectContainer(std::string_view container_id) = 0;
  // body_json: the ExecConfig as written by the general JSON writer (the
  // logged exec-config), with the console size added when it is known.
  virtual Result<std::string> createExec(std::string_view container_id,
                                         std::string_view body_json) = 0;
  // Begins opening the connection that attachExec will use, while the
  // requests before it run; opening has no effect on the engine.  Whatever
  // becomes of the attempt is seen only by attachExec, as its own failure
  // would be.  Optional: without it attachExec opens its connection itself.
  virtual void prepareAttach() {}
  // Starts the exec attached: after the engine switches protocols the
  // connection carries its streams.  The connection attempt and the answer
  // have limits (Settings), the stream none.
  virtual Result<std::shared_ptr<AttachedConnection>> attachExec(std::string_view exec_id,
                                                                 bool tty) = 0;
  virtual Status resizeExec(std::string_view exec_id, unsigned height, unsigned width) = 0;
  virtual Result<ExecInspect> inspectExec(std::string_view exec_id) = 0;
};

}  // namespace vornex::engine
