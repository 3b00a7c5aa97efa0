#pragma once
// The EngineClient over HTTP.  Calls share kept-alive connections: a call
// takes an idle one or opens its own and gives it back after a complete
// answer, so calls from several threads never wait for each other's answers
// (see api_client.cpp).  The request building is public so a test can send
// the same bytes on a connection of its own.

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "src/engine/client.hpp"
#include "src/engine/connector.hpp"
#include "src/engine/http.hpp"

namespace vornex::engine {

// Error answers with a longer body are reported without their text.
inline constexpr std::uint64_t kMaxErrorBodyBytes = 1048576;

class ApiClient final : public EngineClient {
 public:
  explicit ApiClient(std::shared_ptr<const Connector> connector);

  Status probeEngine() override;
  std::string apiVersion() const override;
  std::string shownEndpoint() const override;
  Result<std::vector<ContainerSummary>> listContainers(const Filters& filters) override;
  Status inspectContainer(std::string_view container_id) override;
  Result<std::string> createExec(std::string_view container_id,
                                 std::string_view body_json) override;
  void prepareAttach() override;
  Result<std::shared_ptr<AttachedConnection>> attachExec(std::string_view exec_id,
                                                         bool tty) override;
  Status resizeExec(std::string_view exec_id, unsigned height, unsigned width) override;
  Result<ExecInspect> inspectExec(std::string_view exec_id) override;

  const Connector& connector() const { return *connector_; }

  // A request for api_path (after the version prefix, e.g. "/info"; query
  // values already escaped): Host, and for a POST the body json + "\n" as
  // application/json, or an empty text/plain body without json.
  HttpRequest buildRequest(std::string_view method, std::string_view api_path,
                           std::optional<std::string_view> json) const;

 private:
  // The user's text for a failed connection or exchange of request.
  Error transportError(const Error& failure, const HttpRequest& request) const;

  // The user's text for an answer outside 200..399 to request.
  Error answerError(const HttpResponse& response, const HttpRequest& request) const;

  // Sends the request on an idle kept-alive connection, or on a new one
  // (giving up after the connect timeout), and reads the answer; any status
  // is a success here.
  Result<HttpResponse> roundTrip(const HttpRequest& request) const;

  // An idle connection that is still open and quiet, or none; stale ones are
  // closed on the way.
  std::unique_ptr<ByteTransport> takeIdle() const;
  void giveBack(std::unique_ptr<ByteTransport> connection) const;

  // roundTrip, with statuses outside 200..399 turned into errors.
  Result<HttpResponse> call(const HttpRequest& request) const;

  // A request for a full path (prefix and version included).
  HttpRequest buildRequestAt(std::string_view method, const std::string& path,
                             std::optional<std::string_view> json) const;

  // The attach connection opened ahead by prepareAttach, or the failure of
  // that attempt; the opening thread and attachExec share it.
  class PendingConnection;
  // The connection for the attach request: the one opened ahead when it is
  // still fit for a request, else a new one.
  Result<std::unique_ptr<ByteTransport>> attachConnection();

  std::shared_ptr<const Connector> connector_;
  mutable std::mutex pending_mutex_;
  std::shared_ptr<PendingConnection> pending_attach_;
  // Set by prepareAttach, before the attach may run: the one bound of the
  // attach connection's attempts.
  std::optional<Deadline> attach_deadline_;
  mutable std::mutex idle_mutex_;
  mutable std::vector<std::unique_ptr<ByteTransport>> idle_;
  // Written by probeEngine before any other thread uses the client; the lock
  // keeps a later probe from racing a request all the same.
  mutable std::mutex version_mutex_;
  std::string api_version_;
};

}  // namespace vornex::engine
