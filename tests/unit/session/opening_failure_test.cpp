// What the user is told when the engine cannot be opened at the start, for
// causes produced by the real settings reader and client, so that a cause
// that loses its kind on the way up (and with it its own words) is caught.
#include "src/session/opening_failure.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <map>

#include "engine/fake_engine.hpp"
#include "src/engine/api_client.hpp"
#include "src/engine/client.hpp"

namespace vornex::session {
namespace {

using engine::testing::httpAnswer;
using engine::testing::ScriptedServer;
using engine::testing::ServerConnection;
using engine::testing::TempDir;

// The error of opening a client with these variables and probing it.
Error openingError(std::map<std::string, std::string> table) {
  Result<engine::Settings> settings = engine::parseSettings(engine::testing::variables(table));
  if (!settings) return settings.error();
  auto client = engine::EngineClient::fromSettings(settings.value());
  if (!client) return client.error();
  Status probe = client.value()->probeEngine();
  EXPECT_FALSE(probe.ok());
  return probe ? Error("probe passed") : probe.error();
}

TEST(OpeningFailureTest, EachCauseHasItsOwnMessage) {
  TempDir dir;
  const std::string socket = dir.file("engine.sock");
  ScriptedServer failing(socket, [](ServerConnection& connection) {
    while (connection.readRequest()) {
      connection.write(httpAnswer("500 Internal Server Error", R"({"message":"broken"})"));
    }
  });
  struct Case {
    const char* what;
    std::map<std::string, std::string> environment;
    std::string message_start;
  };
  const Case cases[] = {
      {"no socket", {{"DOCKER_HOST", "unix://" + dir.file("none.sock")}}, kEngineNotFound},
      {"an error answer", {{"DOCKER_HOST", "unix://" + socket}}, kEngineNotFound},
      {"nothing listening on tcp", {{"DOCKER_HOST", "tcp://127.0.0.1:1"}}, kEngineNotFound},
      {"no scheme", {{"DOCKER_HOST", "localhost:2375"}}, "The engine's address cannot be used"},
      {"ssh", {{"DOCKER_HOST", "ssh://engine"}}, "The engine's address cannot be used"},
      {"a bad port", {{"DOCKER_HOST", "tcp://h:99999"}}, "The engine's address cannot be used"},
      {"a bad API version",
       {{"DOCKER_HOST", "unix://" + socket}, {"DOCKER_API_VERSION", "one.two"}},
       "The engine to use cannot be chosen"},
      {"no certificates",
       {{"DOCKER_HOST", "tcp://127.0.0.1:1"}, {"DOCKER_CERT_PATH", dir.file("nothing")}},
       "The TLS certificates cannot be used"},
      {"an empty certificate",
       {{"DOCKER_HOST", "tcp://127.0.0.1:1"}, {"DOCKER_CERT_PATH", dir.path().string()}},
       "The TLS certificates cannot be used"},
  };
  // cert.pem and key.pem there, but nothing in them.
  for (const char* name : {"cert.pem", "key.pem"}) {
    std::ofstream(dir.file(name)) << "";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Error error = openingError(c.environment);
    EXPECT_TRUE(openingFailure(error).starts_with(c.message_start))
        << openingFailure(error) << " for " << error.text();
  }
}

}  // namespace
}  // namespace vornex::session
