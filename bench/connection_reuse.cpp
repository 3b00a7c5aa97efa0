// vornex_bench_connection_reuse: times GET /info against a local scripted
// engine with a connection per call and with one kept-alive connection behind
// a mutex, from 1 and 4 threads.  A measurement, not a check; it fails only
// when a request fails.  With VORNEX_MEASURE_CERT_PATH (client certificates)
// and VORNEX_MEASURE_SERVER_CERTS (server-cert.pem, server-key.pem) it also
// measures TLS.
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "fake_engine.hpp"
#include "src/engine/api_client.hpp"

namespace vornex::engine {

using testing::answerEach;
using testing::httpAnswer;
using testing::RecordedRequest;
using testing::ScriptedServer;
using testing::TempDir;

constexpr int kRequests = 300;

std::atomic<int> failures{0};

double microsecondsPerRequest(const std::shared_ptr<const Connector>& connector, bool keep_alive,
                              int threads) {
  ApiClient client(connector);
  HttpRequest request = client.buildRequest("GET", "/info", std::nullopt);
  std::mutex guard;
  std::unique_ptr<ByteTransport> kept;
  if (keep_alive) kept = std::move(connector->open(Deadline::none()).value());
  auto start = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&] {
      for (int i = 0; i < kRequests / threads; ++i) {
        if (keep_alive) {
          std::lock_guard<std::mutex> lock(guard);
          if (!exchangeRequest(*kept, request, kMaxErrorBodyBytes).ok()) ++failures;
        } else {
          Result<std::unique_ptr<ByteTransport>> transport =
              connector->open(Deadline::after(std::chrono::seconds(32)));
          if (!transport.ok() ||
              !exchangeRequest(*transport.value(), request, kMaxErrorBodyBytes).ok()) {
            ++failures;
          }
          if (transport.ok()) transport.value()->close();
        }
      }
    });
  }
  for (std::thread& worker : workers) worker.join();
  auto elapsed = std::chrono::steady_clock::now() - start;
  return std::chrono::duration<double, std::micro>(elapsed).count() / kRequests;
}

void report(const char* endpoint, const std::shared_ptr<const Connector>& connector) {
  for (int threads : {1, 4}) {
    double per_call = microsecondsPerRequest(connector, false, threads);
    double kept = microsecondsPerRequest(connector, true, threads);
    std::printf(
        "%-6s %d thread(s): per call %8.1f us/request, kept-alive guarded %8.1f us/request\n",
        endpoint, threads, per_call, kept);
  }
}

void measure() {
  auto answer = [](const RecordedRequest&) { return httpAnswer("200 OK", R"({"ID":"x"})"); };
  TempDir dir;
  ScriptedServer unix_server(dir.file("docker.sock"), answerEach(answer));
  report(
      "unix",
      Connector::create(
          parseSettings(testing::variables({{"DOCKER_HOST", "unix://" + dir.file("docker.sock")}}))
              .value())
          .value());
  ScriptedServer tcp_server("", answerEach(answer));
  report("tcp",
         Connector::create(
             parseSettings(testing::variables({{"DOCKER_HOST", tcp_server.tcpHost()}})).value())
             .value());
  const char* cert_path = std::getenv("VORNEX_MEASURE_CERT_PATH");
  const char* server_dir = std::getenv("VORNEX_MEASURE_SERVER_CERTS");
  if (cert_path != nullptr && server_dir != nullptr) {
    std::string server = server_dir;
    ScriptedServer tls_server(
        "", answerEach(answer),
        testing::ServerTls{server + "/server-cert.pem", server + "/server-key.pem", ""});
    report("tls", Connector::create(
                      parseSettings(testing::variables({{"DOCKER_HOST", tls_server.tcpHost()},
                                                        {"DOCKER_CERT_PATH", cert_path}}))
                          .value())
                      .value());
  }
}

}  // namespace vornex::engine

int main() {
  vornex::engine::measure();
  if (vornex::engine::failures.load() != 0) {
    std::fprintf(stderr, "%d requests failed\n", vornex::engine::failures.load());
    return 1;
  }
  return 0;
}
