// Connections: one per call, closed after the answer.  Measured against one
// kept-alive connection behind a mutex (300 GET /info against a local scripted
// engine, Debug build, shared 2-core machine; tests/unit/engine's
// connection_reuse_measure_test): per request, Unix socket 150-200 us per call
// against 100 us kept alive, TCP 150-200 against 105, TLS 1.6-1.7 ms against
// 0.16-0.2 ms; from 4 threads the gap narrows.  A run makes a handful of
// requests, so even over TLS the difference stays near 10 ms.  Per call wins
// on what it avoids: calls that overlap (resize, exec inspect, the final
// inspect) never wait for each other, and there is no connection the engine
// may have closed while idle, so no retry and no risk of sending a POST twice.
#include "engine/api_client.hpp"

#include <boost/json.hpp>

#include "engine/request_text.hpp"

namespace vornex::engine {
namespace {

std::string_view trimSpace(std::string_view text) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  std::size_t start = text.find_first_not_of(kSpace);
  if (start == std::string_view::npos) return {};
  std::size_t end = text.find_last_not_of(kSpace);
  return text.substr(start, end - start + 1);
}

bool isSuccess(unsigned status) {
  return status >= 200 && status <= 399;
}

long long numberOrZero(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return 0;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) return static_cast<long long>(value->as_uint64());
  if (value->is_double()) return static_cast<long long>(value->as_double());
  return 0;
}

Result<boost::json::value> parseAnswer(const HttpRequest& request, const std::string& body) {
  boost::system::error_code error;
  boost::json::value value = boost::json::parse(body, error);
  if (error) {
    return Error("unable to read the engine's answer to " + request.method + " " + request.target +
                 ": " + error.message());
  }
  return value;
}

}  // namespace

Result<std::shared_ptr<EngineClient>> EngineClient::FromEnvironment() {
  Result<Settings> settings = parseSettings(processEnvironment());
  if (!settings) return settings.error();
  return FromSettings(std::move(settings.value()));
}

Result<std::shared_ptr<EngineClient>> EngineClient::FromSettings(Settings settings) {
  Result<std::shared_ptr<const Connector>> connector = Connector::create(std::move(settings));
  if (!connector) return connector.error();
  return std::shared_ptr<EngineClient>(std::make_shared<ApiClient>(std::move(connector.value())));
}

ApiClient::ApiClient(std::shared_ptr<const Connector> connector)
    : connector_(std::move(connector)), api_version_(connector_->settings().api_version) {}

std::string ApiClient::ApiVersion() const {
  std::lock_guard lock(version_mutex_);
  return api_version_;
}

HttpRequest ApiClient::buildRequest(std::string_view method, std::string_view api_path,
                                    std::optional<std::string_view> json) const {
  std::string path = connector_->settings().path_prefix + "/v" + ApiVersion();
  path += api_path;
  return buildRequestAt(method, path, json);
}

HttpRequest ApiClient::buildRequestAt(std::string_view method, const std::string& path,
                                      std::optional<std::string_view> json) const {
  HttpRequest request;
  request.method = std::string(method);
  request.target = connector_->requestTarget(path);
  request.fields.push_back({"Host", connector_->settings().authority()});
  request.fields.push_back({"User-Agent", "vornex"});
  if (method == "POST") {
    if (json) {
      request.fields.push_back({"Content-Type", "application/json"});
      request.body = std::string(*json) + "\n";
    } else {
      request.fields.push_back({"Content-Type", "text/plain"});
    }
  }
  return request;
}

Error ApiClient::transportError(const Fault& fault, const HttpRequest& request) const {
  const Settings& settings = connector_->settings();
  switch (fault.kind) {
    case FaultKind::unreachable:
      return Error("Cannot connect to the Docker daemon at " + settings.host +
                   ". Is the docker daemon running?");
    case FaultKind::permission_denied:
      return Error("Got permission denied while trying to connect to the Docker daemon socket at " +
                   settings.host + ": " + fault.cause);
    case FaultKind::certificate_rejected:
      return Error(
          "The server probably has client authentication (--tlsverify) enabled. Please check "
          "your TLS client certification settings: " +
          fault.cause);
    default:
      break;
  }
  std::string cause =
      request.method + " \"" + connector_->displayUrl(request.target) + "\": " + fault.cause;
  if (fault.kind == FaultKind::malformed_answer && !settings.usesTls()) {
    return Error(cause + ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?");
  }
  return Error("error during connect: " + cause);
}

Error ApiClient::answerError(const HttpResponse& response, const HttpRequest& request) const {
  ErrorKind kind = response.head.status == 404 ? ErrorKind::not_found : ErrorKind::generic;
  std::string url = connector_->displayUrl(request.target);
  if (response.body_over_limit) {
    return Error("request returned " + response.head.statusText() + " with a message (> " +
                     std::to_string(kMaxErrorBodyBytes) + " bytes) for API route and version " +
                     url + ", check if the server supports the requested API version",
                 kind);
  }
  if (response.body.empty()) {
    return Error("request returned " + response.head.statusText() + " for API route and version " +
                     url + ", check if the server supports the requested API version",
                 kind);
  }
  std::string_view message = trimSpace(response.body);
  boost::system::error_code error;
  boost::json::value parsed = boost::json::parse(response.body, error);
  if (!error && parsed.is_object()) {
    if (const boost::json::value* text = parsed.as_object().if_contains("message");
        text != nullptr && text->is_string()) {
      std::string_view json_message(text->as_string().data(), text->as_string().size());
      return Error("Error response from daemon: " + std::string(trimSpace(json_message)), kind);
    }
  }
  return Error("Error response from daemon: " + std::string(message), kind);
}

Result<HttpResponse> ApiClient::roundTrip(const HttpRequest& request) const {
  Attempt<std::unique_ptr<ByteTransport>> transport =
      connector_->open(Deadline::after(connector_->settings().connect_timeout));
  if (!transport) return transportError(transport.fault(), request);
  Attempt<HttpResponse> response = exchangeRequest(*transport.value(), request, kMaxErrorBodyBytes);
  transport.value()->close();
  if (!response) return transportError(response.fault(), request);
  return std::move(response.value());
}

Result<HttpResponse> ApiClient::call(std::string_view method, std::string_view api_path,
                                     std::optional<std::string_view> json) const {
  HttpRequest request = buildRequest(method, api_path, json);
  Result<HttpResponse> response = roundTrip(request);
  if (!response) return response.error();
  if (!isSuccess(response->head.status)) return answerError(response.value(), request);
  return response;
}

Status ApiClient::ProbeEngine(const Context&) {
  // The ping is the engine's cheapest request, and without a version in its
  // path it is answered whichever versions the engine accepts, so it can
  // tell the highest one it speaks before any versioned request is made.
  HttpRequest request =
      buildRequestAt("GET", connector_->settings().path_prefix + "/_ping", std::nullopt);
  Result<HttpResponse> response = roundTrip(request);
  if (!response) return response.error();
  if (response->head.status < 200 || response->head.status > 299) {
    return answerError(response.value(), request);
  }
  std::string agreed =
      agreedApiVersion(connector_->settings(), response->head.field("Api-Version"));
  std::lock_guard lock(version_mutex_);
  api_version_ = std::move(agreed);
  return Status::success();
}

Result<std::vector<ContainerSummary>> ApiClient::ListContainers(const Context&,
                                                                const Filters& filters) {
  std::string path =
      "/containers/json?filters=" + percentEncode(filtersJson(filters, ApiVersion())) + "&limit=0";
  HttpRequest request = buildRequest("GET", path, std::nullopt);
  Result<HttpResponse> response = call("GET", path, std::nullopt);
  if (!response) return response.error();
  Result<boost::json::value> answer = parseAnswer(request, response->body);
  if (!answer) return answer.error();
  if (!answer->is_array()) {
    return Error("unable to read the engine's answer to GET " + request.target +
                 ": not a JSON array");
  }
  std::vector<ContainerSummary> containers;
  for (const boost::json::value& entry : answer->as_array()) {
    if (!entry.is_object()) continue;
    ContainerSummary summary;
    const boost::json::object& object = entry.as_object();
    if (const boost::json::value* id = object.if_contains("Id"); id && id->is_string()) {
      summary.Id = std::string(id->as_string());
    }
    if (const boost::json::value* names = object.if_contains("Names"); names && names->is_array()) {
      for (const boost::json::value& name : names->as_array()) {
        if (name.is_string()) summary.Names.emplace_back(name.as_string());
      }
    }
    containers.push_back(std::move(summary));
  }
  return containers;
}

Status ApiClient::InspectContainer(const Context&, std::string_view container_id) {
  std::string path = "/containers/" + percentEncode(container_id) + "/json";
  HttpRequest request = buildRequest("GET", path, std::nullopt);
  Result<HttpResponse> response = roundTrip(request);
  if (!response) return response.error();
  if (response->head.status == 404) {
    return Error("Error: No such container: " + std::string(container_id), ErrorKind::not_found);
  }
  if (!isSuccess(response->head.status)) return answerError(response.value(), request);
  return Status::success();
}

Result<std::string> ApiClient::CreateExec(const Context&, std::string_view container_id,
                                          std::string_view body_json) {
  std::string path = "/containers/" + percentEncode(container_id) + "/exec";
  Result<HttpResponse> response = call("POST", path, body_json);
  if (!response) return response.error();
  HttpRequest request = buildRequest("POST", path, body_json);
  Result<boost::json::value> answer = parseAnswer(request, response->body);
  if (!answer) return answer.error();
  const boost::json::value* id =
      answer->is_object() ? answer->as_object().if_contains("Id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    return Error("the engine's answer to POST " + request.target + " holds no exec Id");
  }
  return std::string(id->as_string());
}

Status ApiClient::ResizeExec(const Context&, std::string_view exec_id, unsigned height,
                             unsigned width) {
  std::string path = "/exec/" + percentEncode(exec_id) +
                     "/resize?h=" + percentEncode(std::to_string(height)) +
                     "&w=" + percentEncode(std::to_string(width));
  Result<HttpResponse> response = call("POST", path, std::nullopt);
  if (!response) return response.error();
  return Status::success();
}

Result<ExecInspect> ApiClient::InspectExec(const Context&, std::string_view exec_id) {
  std::string path = "/exec/" + percentEncode(exec_id) + "/json";
  Result<HttpResponse> response = call("GET", path, std::nullopt);
  if (!response) return response.error();
  HttpRequest request = buildRequest("GET", path, std::nullopt);
  Result<boost::json::value> answer = parseAnswer(request, response->body);
  if (!answer) return answer.error();
  ExecInspect inspect;
  if (answer->is_object()) {
    inspect.ExitCode = numberOrZero(answer->as_object(), "ExitCode");
    inspect.Pid = numberOrZero(answer->as_object(), "Pid");
    if (const boost::json::value* running = answer->as_object().if_contains("Running");
        running != nullptr && running->is_bool()) {
      inspect.Running = running->as_bool();
    }
  }
  return inspect;
}

}  // namespace vornex::engine
