// Connections: the requests of a run share kept-alive HTTP/1.1 connections.
// A call takes an idle connection or opens a new one, and gives it back only
// after a complete answer that leaves the connection open; calls that overlap
// (resize, exec inspect, the final inspect) each get their own, so none waits
// for another's answer.  Over TLS this saves a handshake per request, and
// through a proxy a CONNECT or SOCKS5 tunnel each (docs/performance.md).
//
// An idle connection may have been closed by the engine meanwhile.  It is
// looked at before the request is written: anything readable on it (the
// engine's close, a reset, stray bytes) drops it, and the call takes another.
// Once the request has gone out, only a GET is sent again, and only when the
// reused connection failed before any byte of an answer came back: a POST
// that may have reached the engine is never sent twice (an exec created
// twice is a fault), so its failure is reported.
#include "src/engine/api_client.hpp"

#include "src/base/threads.hpp"

#include <boost/json.hpp>
#include <climits>
#include <cmath>
#include <cstdint>
#include <thread>

#include "src/base/one_slot.hpp"
#include "src/engine/request_text.hpp"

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

// The integer under key; none when it is missing, null, not a number or not
// a whole one.  Beyond the range of long long it is clamped, since converting
// such a number would be undefined.
std::optional<long long> integerOrNone(const boost::json::object& object, std::string_view key) {
  const boost::json::value* value = object.if_contains(key);
  if (value == nullptr) return std::nullopt;
  if (value->is_int64()) return value->as_int64();
  if (value->is_uint64()) {
    std::uint64_t number = value->as_uint64();
    if (number > static_cast<std::uint64_t>(LLONG_MAX)) return LLONG_MAX;
    return static_cast<long long>(number);
  }
  if (value->is_double()) {
    double number = value->as_double();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
    // 2^63 is exactly representable; every double below it converts safely.
    if (number >= 9223372036854775808.0) return LLONG_MAX;
    if (number < -9223372036854775808.0) return LLONG_MIN;
    return static_cast<long long>(number);
  }
  return std::nullopt;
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

Result<std::shared_ptr<EngineClient>> EngineClient::fromEnvironment() {
  Result<Settings> settings = parseSettings(processEnvironment());
  if (!settings) return settings.error();
  return fromSettings(std::move(settings.value()));
}

Result<std::shared_ptr<EngineClient>> EngineClient::fromSettings(Settings settings) {
  Result<std::shared_ptr<const Connector>> connector = Connector::create(std::move(settings));
  if (!connector) return connector.error();
  return std::shared_ptr<EngineClient>(std::make_shared<ApiClient>(std::move(connector.value())));
}

ApiClient::ApiClient(std::shared_ptr<const Connector> connector)
    : connector_(std::move(connector)), api_version_(connector_->settings().api_version) {}

std::string ApiClient::apiVersion() const {
  std::lock_guard lock(version_mutex_);
  return api_version_;
}

std::string ApiClient::shownEndpoint() const {
  return connector_->settings().shownEndpoint();
}

HttpRequest ApiClient::buildRequest(std::string_view method, std::string_view api_path,
                                    std::optional<std::string_view> json) const {
  std::string path = connector_->settings().path_prefix + "/v" + apiVersion();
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
  if (std::optional<std::string> credentials = connector_->proxyAuthorization()) {
    request.fields.push_back({"Proxy-Authorization", std::move(*credentials)});
  }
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

namespace {

std::string durationText(std::chrono::milliseconds duration) {
  if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
  return std::to_string(duration.count()) + " ms";
}

}  // namespace

Error ApiClient::transportError(const Error& failure, const HttpRequest& request) const {
  const Settings& settings = connector_->settings();
  switch (failure.kind()) {
    case ErrorKind::unreachable:
      return Error("Cannot connect to the Docker daemon at " + settings.shownEndpoint() +
                       ". Is the docker daemon running?",
                   ErrorKind::unreachable);
    case ErrorKind::permission_denied:
      return Error("Got permission denied while trying to connect to the Docker daemon socket at " +
                       settings.host + ": " + failure.text(),
                   ErrorKind::permission_denied);
    case ErrorKind::tls_stalled:
      return Error("The engine at " + settings.shownEndpoint() +
                       " took the connection but did not finish the TLS handshake within " +
                       durationText(settings.connect_timeout) + ": " + failure.text(),
                   ErrorKind::tls_stalled);
    case ErrorKind::certificate_rejected:
      return Error(
          "The server probably has client authentication (--tlsverify) enabled. Please check "
          "your TLS client certification settings: " +
              failure.text(),
          ErrorKind::certificate_rejected);
    default:
      break;
  }
  std::string cause =
      request.method + " \"" + connector_->displayUrl(request.target) + "\": " + failure.text();
  if (failure.kind() == ErrorKind::malformed_answer && !settings.usesTls()) {
    return Error(cause + ".\n* Are you trying to connect to a TLS-enabled daemon without TLS?",
                 failure.kind());
  }
  return Error("error during connect: " + cause, failure.kind());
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

std::unique_ptr<ByteTransport> ApiClient::takeIdle() const {
  for (;;) {
    std::unique_ptr<ByteTransport> connection;
    {
      std::lock_guard<std::mutex> lock(idle_mutex_);
      if (idle_.empty()) return nullptr;
      connection = std::move(idle_.back());
      idle_.pop_back();
    }
    if (connection->idleAndOpen()) return connection;
    connection->close();
  }
}

void ApiClient::giveBack(std::unique_ptr<ByteTransport> connection) const {
  // A run has at most a few calls in flight at once; more idle connections
  // than that would only hold the engine's resources.
  constexpr std::size_t kMaxIdle = 4;
  std::lock_guard<std::mutex> lock(idle_mutex_);
  if (idle_.size() < kMaxIdle) {
    idle_.push_back(std::move(connection));
  } else {
    connection->close();
  }
}

Result<HttpResponse> ApiClient::roundTrip(const HttpRequest& request) const {
  for (;;) {
    std::unique_ptr<ByteTransport> connection = takeIdle();
    bool reused = connection != nullptr;
    if (!reused) {
      Result<std::unique_ptr<ByteTransport>> opened =
          connector_->open(Deadline::after(connector_->settings().connect_timeout));
      if (!opened) return transportError(opened.error(), request);
      connection = std::move(opened.value());
    }
    bool answer_started = false;
    Result<HttpResponse> response =
        exchangeRequest(*connection, request, kMaxErrorBodyBytes, &answer_started);
    if (!response) {
      connection->close();
      // The engine may have closed the reused connection just as the request
      // went out.  A GET is harmless to repeat; it goes once more on a new
      // connection, which fails for its own reasons if the engine is gone.
      if (reused && !answer_started && request.method == "GET") continue;
      return transportError(response.error(), request);
    }
    if (response->head.keep_alive && !response->body_over_limit) {
      giveBack(std::move(connection));
    } else {
      connection->close();
    }
    return std::move(response.value());
  }
}

Result<HttpResponse> ApiClient::call(const HttpRequest& request) const {
  Result<HttpResponse> response = roundTrip(request);
  if (!response) return response.error();
  if (!isSuccess(response->head.status)) return answerError(response.value(), request);
  return response;
}

Status ApiClient::probeEngine() {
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

Result<std::vector<ContainerSummary>> ApiClient::listContainers(const Filters& filters) {
  std::string path =
      "/containers/json?filters=" + percentEncode(filtersJson(filters, apiVersion())) + "&limit=0";
  HttpRequest request = buildRequest("GET", path, std::nullopt);
  Result<HttpResponse> response = call(request);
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

Status ApiClient::inspectContainer(std::string_view container_id) {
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

Result<std::string> ApiClient::createExec(std::string_view container_id,
                                          std::string_view body_json) {
  std::string path = "/containers/" + percentEncode(container_id) + "/exec";
  HttpRequest request = buildRequest("POST", path, body_json);
  Result<HttpResponse> response = call(request);
  if (!response) return response.error();
  Result<boost::json::value> answer = parseAnswer(request, response->body);
  if (!answer) return answer.error();
  const boost::json::value* id =
      answer->is_object() ? answer->as_object().if_contains("Id") : nullptr;
  if (id == nullptr || !id->is_string() || id->as_string().empty()) {
    return Error("the engine's answer to POST " + request.target + " holds no exec Id");
  }
  return std::string(id->as_string());
}

Status ApiClient::resizeExec(std::string_view exec_id, unsigned height, unsigned width) {
  std::string path = "/exec/" + percentEncode(exec_id) +
                     "/resize?h=" + percentEncode(std::to_string(height)) +
                     "&w=" + percentEncode(std::to_string(width));
  Result<HttpResponse> response = call(buildRequest("POST", path, std::nullopt));
  if (!response) return response.error();
  return Status::success();
}

Result<ExecInspect> ApiClient::inspectExec(std::string_view exec_id) {
  std::string path = "/exec/" + percentEncode(exec_id) + "/json";
  HttpRequest request = buildRequest("GET", path, std::nullopt);
  Result<HttpResponse> response = call(request);
  if (!response) return response.error();
  Result<boost::json::value> answer = parseAnswer(request, response->body);
  if (!answer) return answer.error();
  ExecInspect inspect;
  if (answer->is_object()) {
    inspect.ExitCode = integerOrNone(answer->as_object(), "ExitCode");
    inspect.Pid = integerOrNone(answer->as_object(), "Pid").value_or(0);
    if (const boost::json::value* running = answer->as_object().if_contains("Running");
        running != nullptr && running->is_bool()) {
      inspect.Running = running->as_bool();
    }
  }
  return inspect;
}

// The attach request goes on a connection of its own, which costs a TCP
// connect and, with TLS, a handshake: a round trip or two to a remote engine.
// Opened on a thread of its own while the requests before the attach run,
// they cost no time of the run.  The thread only connects: it writes no
// request, so the engine sees nothing of it beyond the connection, and what
// the run does stays in its order.  Its result waits here for attachExec,
// which then makes an attempt of its own, so a failure is reported exactly as
// before and after whatever the earlier requests reported; a run that ends
// before the attach leaves the connection to the exit to close.
class ApiClient::PendingConnection final : public OneSlot<Result<std::unique_ptr<ByteTransport>>> {
};

void ApiClient::prepareAttach() {
  auto pending = std::make_shared<PendingConnection>();
  {
    std::lock_guard lock(pending_mutex_);
    if (pending_attach_) return;  // one attach per run
    pending_attach_ = pending;
  }
  // The limits of any connection attempt: an engine that never finishes the
  // handshake must not hold the run (the stream has none).  One bound for
  // the attach connection, from its first attempt: a second one after a
  // failed attempt ahead only has what is left of it.
  attach_deadline_ = Deadline::after(connector_->settings().connect_timeout);
  if (connector_->settings().kind == EndpointKind::unix_socket) {
    // A local socket connects at once: a thread of its own would cost more
    // (its start, its memory, its end) than the connection it waits for.
    pending->put(connector_->open(*attach_deadline_));
    return;
  }
  // The thread holds what it uses, so the client may go before it ends.
  auto started =
      sys::startQuietThread([connector = connector_, pending, deadline = *attach_deadline_] {
        try {
          pending->put(connector->open(deadline));
        } catch (...) {
          pending->put(Error("out of memory"));
        }
      });
  if (started) {
    started->detach();
  } else {
    // No thread to spare: the attach opens its connection itself.
    std::lock_guard lock(pending_mutex_);
    pending_attach_.reset();
  }
}

Result<std::unique_ptr<ByteTransport>> ApiClient::attachConnection() {
  std::shared_ptr<PendingConnection> pending;
  {
    std::lock_guard lock(pending_mutex_);
    pending = std::move(pending_attach_);
  }
  auto attempt = [&] {
    return connector().open(attach_deadline_
                                ? *attach_deadline_
                                : Deadline::after(connector().settings().connect_timeout));
  };
  if (!pending) return attempt();
  Result<std::unique_ptr<ByteTransport>> opened = pending->take();
  // A failed attempt, or a connection the engine (or something between) has
  // closed since: no request has gone out on it, so the attach makes its
  // own attempt, as it would have without one ahead, and that attempt's
  // result is what the run sees.
  if (opened && opened.value()->idleAndOpen()) return opened;
  if (opened) opened.value()->close();
  return attempt();
}

Result<std::shared_ptr<AttachedConnection>> ApiClient::attachExec(std::string_view exec_id,
                                                                  bool tty) {
  std::string body = std::string("{\"Detach\":false,\"Tty\":") + (tty ? "true" : "false") + "}";
  HttpRequest request = buildRequest("POST", "/exec/" + percentEncode(exec_id) + "/start", body);
  request.fields.push_back({"Connection", "Upgrade"});
  request.fields.push_back({"Upgrade", "tcp"});

  Result<std::unique_ptr<ByteTransport>> transport = attachConnection();
  if (!transport) {
    return Error("cannot connect to the Docker daemon. Is 'docker daemon' running on this host?: " +
                 transport.error().text());
  }
  // The engine answers as the command starts, so the answer has a limit;
  // the stream behind it, which may run for hours, has none.
  std::string leftover;
  Status bounded =
      transport.value()->boundWaits(Deadline::after(connector_->settings().start_answer_timeout));
  Result<HttpResponse> answer =
      bounded ? sendAndReadUpgrade(*transport.value(), request, leftover, kMaxErrorBodyBytes)
              : Result<HttpResponse>(bounded.error());
  if (answer && answer->head.status < 300) {
    if (Status lifted = transport.value()->boundWaits(Deadline::none()); !lifted) {
      answer = lifted.error();
    }
  }
  if (!answer) {
    transport.value()->close();
    // The request is out: the engine may have started the command whatever
    // became of its answer.
    return Error(transportError(answer.error(), request).text(), ErrorKind::start_unconfirmed);
  }
  const ResponseHead* head = &answer->head;
  // A refusal ("No such exec instance") is the engine's error, also when it
  // closes the connection after it: its body is a message, never the stream.
  if (head->status >= 300) {
    transport.value()->close();
    return answerError(answer.value(), request);
  }
  // An engine that switches without 101 answers with success and says it
  // closes the connection after its answer: the connection is the stream.
  std::optional<std::string> connection = head->field("Connection");
  bool closes_after_answer = connection && equalsIgnoringCase(*connection, "close");
  bool switched = head->status == 101 || (head->status >= 200 && closes_after_answer);
  if (!switched) {
    transport.value()->close();
    return Error("unable to upgrade to tcp, received " + std::to_string(head->status));
  }
  auto buffered =
      std::make_unique<BufferedTransport>(std::move(transport.value()), std::move(leftover));
  return std::shared_ptr<AttachedConnection>(
      std::make_shared<UpgradedConnection>(std::move(buffered)));
}

}  // namespace vornex::engine
