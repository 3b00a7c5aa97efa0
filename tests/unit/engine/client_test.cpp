// The engine client against a scripted server: request shapes, error texts
// from their real causes, concurrent calls, and the pieces the attach
// request builds on.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <future>
#include <optional>
#include <thread>

#include "fake_engine.hpp"
#include "src/engine/api_client.hpp"
#include "src/engine/client.hpp"

namespace vornex::engine {
namespace {

using testing::answerEach;
using testing::httpAnswer;
using testing::RecordedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;
using testing::TempDir;

// Uses EXPECT because gtest's ASSERT macros return without a value and so do not compile in a
// function that returns one. A bad table is reported with the error's text, but the code goes on
// to value(). Building the client does not connect: the tests below create clients for sockets
// nobody listens on and see the failure at the first call.
std::shared_ptr<EngineClient> makeClient(std::map<std::string, std::string> table) {
  Result<Settings> settings = parseSettings(testing::variables(std::move(table)));
  EXPECT_TRUE(settings.ok()) << settings.error().text();
  Result<std::shared_ptr<EngineClient>> client = EngineClient::fromSettings(settings.value());
  EXPECT_TRUE(client.ok()) << client.error().text();
  return client.value();
}

// A ping answer, with the Api-Version field when api_version is given.
std::string pingAnswer(std::optional<std::string> api_version,
                       const std::string& status = "200 OK") {
  // The status argument holds both code and reason, as in "500 Internal Server Error".
  // Content-Length 2 is the size of the fixed body "OK" and must change along with it.
  std::string head = "HTTP/1.1 " + status + "\r\nContent-Type: text/plain\r\nContent-Length: 2\r\n";
  // The head has no blank line yet, so a further field can still be appended here; the return adds
  // the blank line. An engaged but empty api_version sends the field with no value, which is a
  // different case from nullopt.
  if (api_version) head += "Api-Version: " + *api_version + "\r\n";
  return head + "\r\nOK";
}

// An engine that knows one container and one exec, and speaks up to API 1.43.
std::string engineAnswer(const RecordedRequest& request) {
  // Routes are matched by suffix or substring, so the same script serves requests with a version
  // prefix ("/v1.43/...") and with a path prefix before it ("/engine/...").
  const std::string& target = request.target;
  if (target.ends_with("/_ping")) return pingAnswer("1.43");
  if (target.find("/containers/json?") != std::string::npos) {
    // Both containers come back whatever the filter says. A test that sees two entries therefore
    // knows that the client hands on the engine's list without filtering it again.
    return httpAnswer("200 OK",
                      R"([{"Id":"c1","Names":["/mirevast_web"]},{"Id":"c2","Names":["/other"]}])");
  }
  if (target.ends_with("/containers/c1/json")) return httpAnswer("200 OK", R"({"Id":"c1"})");
  if (target.ends_with("/containers/c1/exec")) return httpAnswer("201 Created", R"({"Id":"e1"})");
  if (target.find("/exec/e1/resize?") != std::string::npos) return httpAnswer("200 OK", "", "");
  if (target.ends_with("/exec/e1/json")) {
    return httpAnswer("200 OK", R"({"ExitCode":42,"Pid":4711,"Running":false})");
  }
  // A path the client got wrong ends up here, so the mistake shows as a failed call in the test
  // instead of passing unnoticed.
  return httpAnswer("404 Not Found", R"({"message":"page not found"})");
}

// Gives each test its own directory and socket path, as gtest builds a new fixture object for
// every test. The server is not part of the fixture, because each test needs its own script and
// some need no server at all.
class UnixEngineTest : public ::testing::Test {
 protected:
  TempDir dir;
  // Members are initialized in the order of declaration: the path needs dir, and host needs the
  // path. Reordering them would read an object that is not constructed yet.
  std::string socket_path = dir.file("docker.sock");
  std::string host = "unix://" + socket_path;
};

// Makes each call once, in a fixed order, and then compares what the server recorded with a table
// in the same order. A call added in between needs a row at the same place in the table and a new
// count.
TEST_F(UnixEngineTest, EveryOperationSendsItsRequestAndReadsItsAnswer) {
  ScriptedServer server(socket_path, answerEach(engineAnswer));
  auto client = makeClient({{"DOCKER_HOST", host}});

  // The ping comes first because its answer settles the version: the 1.43 in the later paths is
  // from engineAnswer. Without a ping the paths would carry 1.41, as other tests here show.
  ASSERT_TRUE(client->probeEngine().ok());
  EXPECT_EQ(client->apiVersion(), "1.43");
  Result<std::vector<ContainerSummary>> list =
      client->listContainers(Filters{{"name", {"mirevast_web"}}});
  ASSERT_TRUE(list.ok()) << list.error().text();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Id, "c1");
  // The name keeps the leading slash the engine sends, though the filter was given without one.
  EXPECT_EQ((*list)[0].Names, std::vector<std::string>{"/mirevast_web"});
  ASSERT_TRUE(client->inspectContainer("c1").ok());
  // Kept in a variable because the table below expects the same text plus a line feed, which the
  // client adds to the body it sends.
  std::string exec_body = R"({"User":"1:2","Cmd":["/bin/bash"]})";
  Result<std::string> exec_id = client->createExec("c1", exec_body);
  ASSERT_TRUE(exec_id.ok()) << exec_id.error().text();
  EXPECT_EQ(exec_id.value(), "e1");
  ASSERT_TRUE(client->resizeExec("e1", 24, 80).ok());
  Result<ExecInspect> inspect = client->inspectExec("e1");
  ASSERT_TRUE(inspect.ok()) << inspect.error().text();
  EXPECT_EQ(inspect->ExitCode, 42);
  EXPECT_EQ(inspect->Pid, 4711);

  // Not const: the checks below read header fields with operator[], which may insert. The size is
  // asserted before the loop, as it indexes both this vector and the table of six rows.
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 6u);
  struct Expected {
    std::string method;
    std::string target;
    std::string content_type;  // "" for none
    std::string body;
  };
  // The ping has no version in its path, the other requests do. Decoded, the filter is
  // {"name":{"mirevast_web":true}}, the map form; version 1.21 gets a list instead, as the next
  // test shows. The resize sends no body but still has a content type, and 24, 80 arrive as h=24
  // and w=80, so height is the first argument.
  const Expected expected[] = {
      {"GET", "/_ping", "", ""},
      {"GET",
       "/v1.43/containers/json?filters=%7B%22name%22%3A%7B%22mirevast_web%22%3Atrue%7D%7D&limit=0",
       "", ""},
      {"GET", "/v1.43/containers/c1/json", "", ""},
      {"POST", "/v1.43/containers/c1/exec", "application/json", exec_body + "\n"},
      {"POST", "/v1.43/exec/e1/resize?h=24&w=80", "text/plain", ""},
      {"GET", "/v1.43/exec/e1/json", "", ""},
  };
  for (std::size_t i = 0; i < requests.size(); ++i) {
    SCOPED_TRACE(expected[i].target);
    EXPECT_EQ(requests[i].method, expected[i].method);
    EXPECT_EQ(requests[i].target, expected[i].target);
    // Over a Unix socket there is no host name to send, so the field holds the fixed word
    // "docker". Over TCP it is the address and port, see TcpEndpointUsesHostPortAndPathPrefix.
    EXPECT_EQ(requests[i].headers["host"], "docker");
    EXPECT_EQ(requests[i].body, expected[i].body);
    // Absence is checked with count(), because operator[] would yield an empty string for a
    // missing field and could not tell it from an empty one.
    EXPECT_EQ(requests[i].headers.count("accept-encoding"), 0u);  // no compression
    if (expected[i].method == "POST") {
      EXPECT_EQ(requests[i].headers["content-type"], expected[i].content_type);
      // The length covers the added line feed, since the expected body includes it. For the resize
      // it is "0": a POST without a body still states its length.
      EXPECT_EQ(requests[i].headers["content-length"], std::to_string(expected[i].body.size()));
    } else {
      EXPECT_EQ(requests[i].headers.count("content-type"), 0u);
    }
  }
}

// No ping is sent here: the version comes from the variable, and its leading "v" is not doubled in
// the path. Every request gets the same answer, so what matters is the recorded targets.
TEST_F(UnixEngineTest, IdentifiersAndOldVersionsShapeThePath) {
  ScriptedServer server(socket_path, answerEach([](const RecordedRequest&) {
                          return httpAnswer("200 OK", R"({"ExitCode":null})");
                        }));
  auto client = makeClient({{"DOCKER_HOST", host}, {"DOCKER_API_VERSION", "v1.21"}});
  // Succeeds although the answer has no Id: the caller learns that the container exists, not what
  // the object holds.
  EXPECT_TRUE(client->inspectContainer("a/b c?d").ok());
  Result<ExecInspect> inspect = client->inspectExec("../e#1");
  ASSERT_TRUE(inspect.ok());
  EXPECT_EQ(inspect->ExitCode, std::nullopt);  // null or missing: no code
  EXPECT_EQ(inspect->Pid, 0);
  // The answer is an object where a list is expected, so the call fails. Its request was sent and
  // recorded all the same, and the target is checked below.
  EXPECT_FALSE(client->listContainers(Filters{{"name", {"mirevast_x\"y"}}}).ok());
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  // The identifier stays one path segment. Left as they are, "/" would add a segment and "?" would
  // start the query, and the engine would see another route.
  EXPECT_EQ(requests[0].target, "/v1.21/containers/a%2Fb%20c%3Fd/json");
  // The dots may stay, because with "/" sent as %2F they cannot climb a level. A plain "#" would
  // cut off the rest as a fragment.
  EXPECT_EQ(requests[1].target, "/v1.21/exec/..%2Fe%231/json");
  // Decoded, the filter is {"name":["mirevast_x\"y"]}, the list form. The quote is escaped twice,
  // first for JSON as \" and then for the URL as %5C%22; the other way round, the JSON would be
  // broken once the engine decodes the query.
  EXPECT_EQ(
      requests[2].target,
      "/v1.21/containers/json?filters=%7B%22name%22%3A%5B%22mirevast_x%5C%22y%22%5D%7D&limit=0");
}

// The trailing slash of "/engine/" must not show up twice: the prefix is joined as "/engine" +
// "/_ping". The version goes after the prefix, and the ping gets the prefix but no version.
TEST(TcpEngineTest, TcpEndpointUsesHostPortAndPathPrefix) {
  // An empty socket path makes the server listen on a TCP port of the loopback address, which
  // tcpHost() and port() report.
  ScriptedServer server("", answerEach(engineAnswer));
  auto client = makeClient({{"DOCKER_HOST", server.tcpHost() + "/engine/"}});
  ASSERT_TRUE(client->probeEngine().ok());
  ASSERT_TRUE(client->inspectContainer("c1").ok());
  std::vector<RecordedRequest> requests = server.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[0].target, "/engine/_ping");
  EXPECT_EQ(requests[1].target, "/engine/v1.43/containers/c1/json");
  EXPECT_EQ(requests[1].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
}

// Goes through the ways an error body turns into text. A JSON message or a plain body is used with
// the white space around it trimmed, JSON without a message is shown whole, and an empty or
// oversized body gives way to the status and the route. Of these statuses, 404 alone has its own
// kind.
TEST_F(UnixEngineTest, ErrorAnswersBecomeDaemonErrors) {
  // 1048577 is 1048576 + 1, the smallest body that goes over the limit named in the expected text.
  const std::string huge(1048577, 'x');
  struct Case {
    std::string answer;
    std::string text;
    ErrorKind kind;
  };
  // The version is 1.41 because these clients never ping and none is given. The host reads
  // "docker", the same word as in the Host field for a Unix socket.
  const std::string route =
      "for API route and version http://docker/v1.41/containers/c1/exec, "
      "check if the server supports the requested API version";
  // Two rows need a closer look. "503 " has an empty reason, so the text takes the standard one,
  // "Service Unavailable". The last row sends the huge body as one chunk of hexadecimal 100001,
  // which is 1048577 bytes: with no Content-Length to judge by, the limit has to hold while the
  // body is being read.
  const Case cases[] = {
      {httpAnswer("409 Conflict", "{\"message\":\"  container c1 is paused\\n\"}"),
       "Error response from daemon: container c1 is paused", ErrorKind::generic},
      {httpAnswer("500 Internal Server Error", "  plain failure text \n", "text/plain"),
       "Error response from daemon: plain failure text", ErrorKind::generic},
      {httpAnswer("400 Bad Request", R"({"other":"field"})"),
       R"(Error response from daemon: {"other":"field"})", ErrorKind::generic},
      {httpAnswer("404 Not Found", R"({"message":"No such container: c1"})"),
       "Error response from daemon: No such container: c1", ErrorKind::not_found},
      {httpAnswer("500 Internal Server Error", ""),
       "request returned 500 Internal Server Error " + route, ErrorKind::generic},
      {"HTTP/1.1 503 \r\nContent-Length: 0\r\n\r\n",
       "request returned 503 Service Unavailable " + route, ErrorKind::generic},
      {httpAnswer("500 Internal Server Error", huge),
       "request returned 500 Internal Server Error with a message (> 1048576 bytes) " + route,
       ErrorKind::generic},
      {"HTTP/1.1 500 Internal Server Error\r\nTransfer-Encoding: chunked\r\n\r\n100001\r\n" + huge +
           "\r\n0\r\n\r\n",
       "request returned 500 Internal Server Error with a message (> 1048576 bytes) " + route,
       ErrorKind::generic},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case starts a new server on the same path. Binding to a socket file that still exists
    // fails, hence the unlink at the end of the loop body.
    ScriptedServer server(socket_path,
                          answerEach([&](const RecordedRequest&) { return c.answer; }));
    auto client = makeClient({{"DOCKER_HOST", host}});
    Result<std::string> result = client->createExec("c1", "{}");
    // Has to stop the test on success, as error() is read next and there would be none.
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), c.text);
    EXPECT_EQ(result.error().kind(), c.kind);
    ::unlink(socket_path.c_str());
  }
}

TEST_F(UnixEngineTest, RedirectsAreSuccessAndOnlyInspectContainerSaysNoSuchContainer) {
  // Three answers, chosen by the end of the target: 304 for the ping, 302 for the resize and 404
  // for the rest. The first two have empty bodies, so the failed ping's text is built from the
  // status and route.
  ScriptedServer server(socket_path, answerEach([](const RecordedRequest& request) {
                          if (request.target.ends_with("/_ping"))
                            return httpAnswer("304 Not Modified", "");
                          if (request.target.ends_with("/resize?h=1&w=2"))
                            return httpAnswer("302 Found", "");
                          return httpAnswer("404 Not Found", R"({"message":"gone"})");
                        }));
  auto client = makeClient({{"DOCKER_HOST", host}});
  // Other requests take 200..399, but only a 2xx ping says the engine is there.
  Status probe = client->probeEngine();
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().text(),
            "request returned 304 Not Modified for API route and version http://docker/_ping, "
            "check if the server supports the requested API version");
  EXPECT_TRUE(client->resizeExec("e", 1, 2).ok());
  // The engine's message "gone" is dropped here in favour of a text with the container's name,
  // while createExec in the test above passes the engine's message on. The kind is not_found
  // either way.
  Status inspect = client->inspectContainer("c9");
  ASSERT_FALSE(inspect.ok());
  EXPECT_EQ(inspect.error().text(), "Error: No such container: c9");
  EXPECT_EQ(inspect.error().kind(), ErrorKind::not_found);
}

TEST_F(UnixEngineTest, TransportFailuresHaveTheirTexts) {
  {
    // No socket there at all.
    auto client = makeClient({{"DOCKER_HOST", host}});
    // A missing socket file is the same to the user as an engine that does not run, so this text
    // matches that of a refused TCP port, with the host as it was given.
    EXPECT_EQ(client->probeEngine().error().text(),
              "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  }
  struct Case {
    std::string answer;
    std::string text;
  };
  // What each answer does: a failed ping with the body "OK" shows that body as the message; bytes
  // that are not HTTP are quoted with escapes and bring the TLS hint; the empty string closes
  // without a word; Content-Length 10 with two bytes sent is cut short; and 9000 bytes of padding
  // go over the 8192 allowed for the header. The second one states its length, 7, because the
  // string holds a zero byte where a plain literal would end.
  const Case cases[] = {
      {pingAnswer("1.45", "500 Internal Server Error"), "Error response from daemon: OK"},
      {std::string("\x15\x03\x01\x00\x02\x02\x16", 7),
       "GET \"http://docker/_ping\": malformed HTTP response "
       "\"\\x15\\x03\\x01\\x00\\x02\\x02\\x16\".\n"
       "* Are you trying to connect to a TLS-enabled daemon without TLS?"},
      {"",
       "error during connect: GET \"http://docker/_ping\": the engine closed the "
       "connection without answering"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}",
       "error during connect: GET \"http://docker/_ping\": the engine closed the connection "
       "in mid-answer"},
      // HTTP, only too much of it: said as such, with no hint at TLS.
      {"HTTP/1.1 200 OK\r\nX-Padding: " + std::string(9000, 'a') + "\r\n\r\n",
       "error during connect: GET \"http://docker/_ping\": the answer's header is larger than "
       "the limit of 8192 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // The request is read before anything is written, so the client is past sending when the
    // answer or the close reaches it. Returning ends the connection, which is all that the empty
    // answer does.
    ScriptedServer server(socket_path, [&](ServerConnection& connection) {
      if (connection.readRequest()) connection.write(c.answer);
    });
    auto client = makeClient({{"DOCKER_HOST", host}});
    Status probe = client->probeEngine();
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().text(), c.text);
    ::unlink(socket_path.c_str());
  }
}

// Two rules meet here. A version given by the user is used as it is, less a leading "v". Otherwise
// the engine's version counts, lowered to 1.51 when it is newer, and 1.41 stands in when it is
// missing or cannot be read.
TEST_F(UnixEngineTest, PingSettlesTheVersionOfEveryLaterRequest) {
  struct Case {
    std::optional<std::string> engine;  // the ping's Api-Version; nullopt: none
    std::string given;                  // DOCKER_API_VERSION; "" unset
    std::string used;
  };
  // The numbers are compared part by part and not as text: "99999.1" is newer than 1.51 and is
  // lowered to it. A minor number too long for any integer type must count as newer too, not
  // overflow or pass for unreadable. 1.40 stays 1.40, so 1.41 is a fallback and no lower bound.
  const Case cases[] = {
      {"1.51", "", "1.51"},  // Engine 28.5, the newest tested
      {"1.52", "", "1.51"},  // newer than tested: the newest tested, which it still takes
      {"1.45", "", "1.45"},
      {"1.46", "", "1.46"},
      {"1.50", "", "1.50"},
      {"1.43", "", "1.43"},
      {"1.40", "", "1.40"},
      {std::nullopt, "", "1.41"},
      {"1.x", "", "1.41"},
      {"", "", "1.41"},
      {"99999.1", "", "1.51"},
      {"1.99999999999999999999999", "", "1.51"},
      {"1.52", "1.44", "1.44"},
      {"1.51", "1.45", "1.45"},
      {"1.45", "v1.47", "1.47"},  // given: used as given, even above the engine's
      {std::nullopt, "1.30", "1.30"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.engine.value_or("(none)") + " / " + c.given);
    ScriptedServer server(socket_path, answerEach([&](const RecordedRequest& request) {
                            // Compared whole, not by its end: the ping must go without a version
                            // even when the user has given one. The answer is a 204 that still
                            // carries "OK", so any 2xx will do, and the inspect that follows must
                            // get its own answer, not those two bytes.
                            if (request.target == "/_ping")
                              return pingAnswer(c.engine, "204 No Content");
                            return httpAnswer("200 OK", R"({"Id":"c1"})");
                          }));
    std::map<std::string, std::string> variables{{"DOCKER_HOST", host}};
    // The variable is left out altogether when none is given, so these rows test the unset case
    // and not an empty value.
    if (!c.given.empty()) variables["DOCKER_API_VERSION"] = c.given;
    auto client = makeClient(variables);
    ASSERT_TRUE(client->probeEngine().ok());
    EXPECT_EQ(client->apiVersion(), c.used);
    ASSERT_TRUE(client->inspectContainer("c1").ok());
    std::vector<RecordedRequest> requests = server.requests();
    ASSERT_EQ(requests.size(), 2u);
    // Checks the path as well as apiVersion(), since the version reported and the version sent
    // could differ.
    EXPECT_EQ(requests[1].target, "/v" + c.used + "/containers/c1/json");
    ::unlink(socket_path.c_str());
  }
}

TEST(TcpEngineTest, RefusedPortCannotConnect) {
  // A port that was just free: bind, note it, close.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // The port stays 0, so bind picks a free one and getsockname reads it back. The socket never
  // listens and is closed before the client tries it, so the connection is refused at once.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  // The kernel stores the port in network byte order; ntohs turns it back into the number to
  // print.
  std::string host = "tcp://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  auto client = makeClient({{"DOCKER_HOST", host}});
  EXPECT_EQ(client->probeEngine().error().text(),
            "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  // Without a host the text names the one tried.
  auto without_host =
      makeClient({{"DOCKER_HOST", "tcp://:" + std::to_string(ntohs(address.sin_port))}});
  EXPECT_EQ(without_host->probeEngine().error().text(),
            "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
}

TEST_F(UnixEngineTest, ConnectAttemptGivesUpAtItsTimeout) {
  // A listener that never accepts and whose backlog is full: the next
  // connect waits in the kernel, as with an engine that hangs.
  int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copies at most one byte less than the field holds. The struct starts out as zeros, so the path
  // ends in a zero byte in any case.
  std::strncpy(address.sun_path, socket_path.c_str(), sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(listener, 0), 0);
  std::vector<int> fillers;
  // Even a backlog of 0 lets a connection wait in the queue, so one filler may not be enough. The
  // fillers do not block: those that no longer fit fail at once instead of hanging the test here.
  for (int i = 0; i < 4; ++i) {
    int filler = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    ::connect(filler, reinterpret_cast<sockaddr*>(&address), sizeof address);
    fillers.push_back(filler);
  }
  Result<Settings> settings = parseSettings(testing::variables({{"DOCKER_HOST", host}}));
  ASSERT_TRUE(settings.ok());
  // Set on the parsed settings, as the client takes its limits from there when it is built.
  settings->connect_timeout = std::chrono::milliseconds(300);
  auto client = EngineClient::fromSettings(settings.value()).value();
  auto start = std::chrono::steady_clock::now();
  Status probe = client->probeEngine();
  auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().text(),
            "Cannot connect to the Docker daemon at " + host + ". Is the docker daemon running?");
  // The text is the same as for a missing socket, so the time is what shows that the client really
  // waited. The lower bound is 50 ms below the limit of 300 to allow for timer slack; the upper
  // one leaves room for a slow machine while still catching a connect without a limit.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(5));
  for (int filler : fillers) ::close(filler);
  ::close(listener);
}

TEST_F(UnixEngineTest, SocketThatDeniesTheCallerSaysPermissionDenied) {
  ScriptedServer server(socket_path, answerEach(engineAnswer));
  // Connecting to a Unix socket needs write permission on its file, and 0600 leaves that to the
  // owner. The directory is opened to 0755 so that the child can reach the socket and is refused
  // by the socket itself, not on the way to it.
  ASSERT_EQ(::chmod(socket_path.c_str(), 0600), 0);
  ::chmod(dir.path().c_str(), 0755);
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to run a child as another user";
  // Root passes every permission check, so a child drops to nobody first.
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  pid_t child = ::fork();
  if (child == 0) {
    ::close(pipe_fds[0]);
    // The group goes first: once the user ID is dropped, the process may no longer change its
    // groups. Exit code 2 tells the parent that the drop failed, so this is not mistaken for a
    // wrong text.
    if (::setresgid(65534, 65534, 65534) != 0 || ::setresuid(65534, 65534, 65534) != 0) _exit(2);
    auto client = EngineClient::fromSettings(
        parseSettings(testing::variables({{"DOCKER_HOST", host}})).value());
    // The child cannot report to the parent's gtest, as a failure recorded here would die with its
    // memory. It sends the text through the pipe and the parent compares it.
    Status probe = client.value()->probeEngine();
    std::string text = probe.ok() ? "ok" : probe.error().text();
    (void)!::write(pipe_fds[1], text.data(), text.size());
    // _exit skips destructors and exit handlers. A normal exit would run handlers copied from the
    // parent, and a return would carry on with the test in two processes.
    _exit(0);
  }
  ::close(pipe_fds[1]);
  // The parent has closed its own copy of the write end, without which the read loop would never
  // see the end of the pipe. It reads until then and waits for the child afterwards, so the child
  // cannot block on a full pipe.
  std::string text;
  char chunk[512];
  ssize_t count;
  while ((count = ::read(pipe_fds[0], chunk, sizeof chunk)) > 0) text.append(chunk, count);
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(child, &status, 0);
  // Checked before the text: a child that could not drop its rights sends nothing, and the reason
  // would be lost in a mismatch with an empty string.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the child could not drop to uid 65534";
  EXPECT_EQ(text, "Got permission denied while trying to connect to the Docker daemon socket at " +
                      host + ": dial unix " + socket_path + ": connect: permission denied");
}

TEST_F(UnixEngineTest, CallsFromSeveralThreadsAllGetTheirAnswers) {
  ScriptedServer server(socket_path, answerEach([](const RecordedRequest& request) {
                          // The exec ID in the path comes back as the exit code.
                          std::size_t start = request.target.find("/exec/") + 6;
                          // For "/v1.41/exec/3007/json" start is just behind "/exec/", six
                          // characters on, and the part up to the next slash is "3007".
                          std::string id =
                              request.target.substr(start, request.target.find('/', start) - start);
                          return httpAnswer("200 OK", "{\"ExitCode\":" + id + ",\"Pid\":1}");
                        }));
  auto client = makeClient({{"DOCKER_HOST", host}});
  constexpr int kThreads = 8;
  constexpr int kCalls = 25;
  // Counted by all threads at once, hence atomic. The workers just count and the single check
  // comes after the joins, when no thread is adding any more.
  std::atomic<int> right{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value, because the loop changes it while the thread runs. The rest is
    // captured by reference and outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int i = 0; i < kCalls; ++i) {
        // Unique across all calls as long as kCalls stays at 1000 or less: thread 3, call 7 asks
        // for 3007. An answer that reached the wrong caller would carry another number and not be
        // counted.
        int id = t * 1000 + i;
        Result<ExecInspect> inspect = client->inspectExec(std::to_string(id));
        if (inspect.ok() && inspect->ExitCode == id) ++right;
      }
    });
  }
  for (std::thread& thread : threads) thread.join();
  EXPECT_EQ(right.load(), kThreads * kCalls);
}

TEST_F(UnixEngineTest, RequestsOfARunShareOneKeptAliveConnection) {
  ScriptedServer server(socket_path, answerEach(engineAnswer));
  auto client = makeClient({{"DOCKER_HOST", host}});
  ASSERT_TRUE(client->probeEngine().ok());
  ASSERT_TRUE(client->listContainers(Filters{{"name", {"mirevast_web"}}}).ok());
  ASSERT_TRUE(client->inspectContainer("c1").ok());
  ASSERT_TRUE(client->createExec("c1", "{}").ok());
  ASSERT_TRUE(client->resizeExec("e1", 24, 80).ok());
  ASSERT_TRUE(client->inspectExec("e1").ok());
  // Both counts are needed: six requests show that none was repeated, one connection shows that
  // none opened its own. The calls run one after the other; overlapping ones need more
  // connections, see OverlappingCallsDoNotWaitForEachOther.
  EXPECT_EQ(server.requests().size(), 6u);
  EXPECT_EQ(server.connectionsAccepted(), 1);
}

// An engine that ends connections on its own: after every answer (saying so
// or not), or once they have been idle a while.  The user sees nothing of it.
TEST_F(UnixEngineTest, ConnectionsTheEngineClosedAreReplacedUnseen) {
  struct Case {
    const char* name;
    std::string extra_field;                 // in every answer's head
    std::chrono::milliseconds idle_timeout;  // 0: close right after the answer
    std::chrono::milliseconds pause;         // between the client's calls
  };
  int server_number = 0;
  // The pauses give the close time to arrive before the next call: 20 ms after an unannounced
  // close, and 80 ms where the server gives up after 30. The announced close needs none, as the
  // answer itself tells the client not to use the connection again.
  for (const Case& test :
       {Case{"close announced", "Connection: close\r\n", {}, {}},
        Case{"close after the answer", "", {}, std::chrono::milliseconds(20)},
        Case{"idle timeout", "", std::chrono::milliseconds(30), std::chrono::milliseconds(80)}}) {
    SCOPED_TRACE(test.name);
    std::string path = dir.file(std::to_string(server_number++) + ".sock");
    ScriptedServer server(path, [&](ServerConnection& connection) {
      while (std::optional<RecordedRequest> request = connection.readRequest()) {
        std::string answer = engineAnswer(*request);
        // Puts the extra field right behind the status line, whose end is the first CR LF. An
        // empty field leaves the answer as it was.
        answer.insert(answer.find("\r\n") + 2, test.extra_field);
        if (!connection.write(answer)) return;
        if (test.idle_timeout.count() == 0) return;
        pollfd entry{connection.fd(), POLLIN, 0};
        // poll returns 0 when no request came within the idle time, and the server then closes.
        // Any other result goes back to readRequest, which also ends the loop if the client has
        // gone.
        if (::poll(&entry, 1, static_cast<int>(test.idle_timeout.count())) == 0) return;
      }
    });
    auto client = makeClient({{"DOCKER_HOST", "unix://" + path}});
    auto pause = [&] { std::this_thread::sleep_for(test.pause); };
    Status probe = client->probeEngine();
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    pause();
    Result<std::string> exec_id = client->createExec("c1", "{}");
    ASSERT_TRUE(exec_id.ok()) << exec_id.error().text();
    pause();
    Status resize = client->resizeExec("e1", 24, 80);
    ASSERT_TRUE(resize.ok()) << resize.error().text();
    pause();
    Result<ExecInspect> inspect = client->inspectExec("e1");
    ASSERT_TRUE(inspect.ok()) << inspect.error().text();
    EXPECT_EQ(server.requests().size(), 4u);
    // Four requests on four connections: each call had its own, and none was sent into a closed
    // connection and repeated. For the two POSTs this matters most, as the client does not send a
    // POST again, see the next test; it has to notice the close before sending.
    EXPECT_EQ(server.connectionsAccepted(), 4);
  }
}

// The engine takes the second request of every connection and closes without
// answering, as when it closes an idle connection just as a request arrives.
// A GET goes once more on a new connection; a POST, which the engine may have
// carried out, is reported and never sent twice.
TEST_F(UnixEngineTest, RequestMetByACloseIsRepeatedOnlyWhenItIsAGet) {
  // One answer for each connection. The second request is read, and so recorded, before the return
  // closes the connection; closing without reading would leave no trace of it in requests().
  ScriptedServer server(socket_path, [](ServerConnection& connection) {
    std::optional<RecordedRequest> first = connection.readRequest();
    if (!first || !connection.write(engineAnswer(*first))) return;
    connection.readRequest();
  });
  auto client = makeClient({{"DOCKER_HOST", host}});
  ASSERT_TRUE(client->probeEngine().ok());
  // The ping used up the one answer of the first connection. This GET is swallowed there, goes
  // again on a second connection and is answered, which leaves that one in the same state for the
  // POST.
  Result<ExecInspect> inspect = client->inspectExec("e1");
  ASSERT_TRUE(inspect.ok()) << inspect.error().text();
  EXPECT_EQ(inspect->ExitCode, 42);
  Result<std::string> exec_id = client->createExec("c1", "{}");
  ASSERT_FALSE(exec_id.ok());
  EXPECT_EQ(exec_id.error().text(),
            "error during connect: POST \"http://docker/v1.43/containers/c1/exec\": "
            "the engine closed the connection without answering");
  std::vector<std::string> targets;
  for (const RecordedRequest& request : server.requests()) targets.push_back(request.target);
  // The exec's GET appears twice and the POST once, which is the proof that the POST was not
  // repeated.
  EXPECT_EQ(targets,
            (std::vector<std::string>{"/_ping", "/v1.43/exec/e1/json", "/v1.43/exec/e1/json",
                                      "/v1.43/containers/c1/exec"}));
  // The next call goes on a new connection and succeeds.
  EXPECT_TRUE(client->inspectContainer("c1").ok());
}

// A call in flight never holds up another: the engine answers the first
// request only after it has answered the second, on another connection.
TEST_F(UnixEngineTest, OverlappingCallsDoNotWaitForEachOther) {
  std::promise<void> fast_answered;
  // Shared, so that the handler can wait on it for any number of requests; a plain future gives up
  // its result once.
  std::shared_future<void> fast_done = fast_answered.get_future().share();
  ScriptedServer server(
      socket_path, answerEach([&](const RecordedRequest& request) {
        // The slow request alone waits, since the target is tested first. The wait is limited to
        // 10 seconds: if the client made the second call wait for the first, the test would fail
        // with the message "waited" instead of hanging.
        if (request.target.find("/exec/slow/") != std::string::npos &&
            fast_done.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
          return httpAnswer("500 Internal Server Error", "{\"message\":\"waited\"}");
        }
        return httpAnswer("200 OK", R"({"ExitCode":7})");
      }));
  auto client = makeClient({{"DOCKER_HOST", host}});
  ASSERT_TRUE(client->probeEngine().ok());  // one idle connection
  std::thread slow([&] {
    Result<ExecInspect> inspect = client->inspectExec("slow");
    EXPECT_TRUE(inspect.ok()) << inspect.error().text();
  });
  // Gives the slow call time to take the idle connection left by the ping, so that the fast one
  // finds none free and has to open another.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  Result<ExecInspect> fast = client->inspectExec("fast");
  EXPECT_TRUE(fast.ok()) << fast.error().text();
  // Set after the fast call has returned, so the slow answer cannot come first. It must also come
  // before the join, or the slow thread would sit out its 10 seconds.
  fast_answered.set_value();
  slow.join();
  // The ping's connection, used again by one call, and a second one for the other.
  EXPECT_EQ(server.connectionsAccepted(), 2);
}

// The output can end the run before the input does: ending the sending side
// of an attached connection the launcher has closed meanwhile is no failure
// (over TCP the kernel would answer "not connected").
TEST_F(UnixEngineTest, HalfCloseAfterTheConnectionWasClosedIsQuiet) {
  // The empty path selects TCP although the fixture is the one for Unix sockets, as the case
  // described above is about TCP.
  ScriptedServer server("", [](ServerConnection& connection) {
    if (!connection.readRequest()) return;
    connection.write("HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nbye");
  });
  auto client = makeClient({{"DOCKER_HOST", server.tcpHost()}});
  auto attached = client->attachExec("e1", true);
  ASSERT_TRUE(attached.ok()) << attached.error().text();
  char chunk[16];
  // Reads past "bye" to the first read that is not ok, so that the server's side is over before
  // the connection is closed here.
  while (attached.value()->read(chunk, sizeof chunk).ok()) {
  }
  ASSERT_TRUE(attached.value()->close().ok());
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  Status closed = attached.value()->closeWrite();
  EXPECT_TRUE(closed.ok()) << closed.error().text();
}

// Only a switch makes the connection the stream: 101, or a success from an
// engine that closes the connection after it.  An answer of 300 or more is
// the engine's error with its message, also with "Connection: close".
TEST_F(UnixEngineTest, AttachTakesOverOnlyASwitchedConnection) {
  struct Case {
    std::string answer;
    std::string outcome;  // the first stream bytes, or the error's text
  };
  // The two successes have no length, so what follows the head is the stream. In the errors the
  // body is framed in three ways: by Content-Length, by a chunk of hexadecimal 17, which is 23
  // bytes with the line feed, and by the close alone. The last row is a complete 200 on a
  // connection that stays open; nothing was switched, so it is refused.
  const Case cases[] = {
      {"HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nstream", "stream"},
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\nstream", "stream"},
      {"HTTP/1.1 404 Not Found\r\nConnection: close\r\nContent-Type: application/json\r\n"
       "Content-Length: 36\r\n\r\n{\"message\":\"No such exec instance\"}\n",
       "Error response from daemon: No such exec instance"},
      {"HTTP/1.1 409 Conflict\r\nConnection: close\r\nTransfer-Encoding: chunked\r\n\r\n"
       "17\r\n{\"message\":\" paused \"}\n\r\n0\r\n\r\n",
       "Error response from daemon: paused"},
      {"HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\n\r\nengine down\n",
       "Error response from daemon: engine down"},
      {"HTTP/1.1 200 OK\r\nContent-Length: 0\r\n\r\n", "unable to upgrade to tcp, received 200"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // A new path for each case, so there is no socket file to remove between them, even after the
    // continue below.
    const std::string path = dir.file("attach-" + std::to_string(++n) + ".sock");
    ScriptedServer server(path, [&](ServerConnection& connection) {
      if (!connection.readRequest()) return;
      connection.write(c.answer);
    });
    auto client = makeClient({{"DOCKER_HOST", "unix://" + path}});
    auto attached = client->attachExec("e1", true);
    // The word "stream" doubles as the mark of a success; any other outcome is the text of the
    // expected error.
    if (c.outcome != "stream") {
      ASSERT_FALSE(attached.ok());
      EXPECT_EQ(attached.error().text(), c.outcome);
      continue;
    }
    ASSERT_TRUE(attached.ok()) << attached.error().text();
    char chunk[16];
    // The server writes these bytes together with the head, so they may have been read along with
    // it. They must come out of the first read and not be lost.
    Result<std::size_t> got = attached.value()->read(chunk, sizeof chunk);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(std::string(chunk, got.value()), "stream");
  }
}

// The answer to the start request has a limit, as an engine that never
// answers must not hold the run; the stream after it has none.
TEST_F(UnixEngineTest, StartAnswerHasALimitTheStreamNone) {
  for (bool answers : {false, true}) {
    SCOPED_TRACE(answers);
    ScriptedServer server(socket_path, [&](ServerConnection& connection) {
      if (!connection.readRequest()) return;
      if (!answers) {
        // Blocks until the client closes its side, which keeps the connection open and silent for
        // as long as the client waits.
        connection.readSome();  // until the client gives up
        return;
      }
      connection.write("HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\n");
      // Twice the limit of 300 ms set below. If the limit still applied after the head, the read
      // of "late" would time out.
      std::this_thread::sleep_for(std::chrono::milliseconds(600));
      connection.write("late");
    });
    Result<Settings> settings = parseSettings(testing::variables({{"DOCKER_HOST", host}}));
    settings->start_answer_timeout = std::chrono::milliseconds(300);
    auto client = EngineClient::fromSettings(settings.value()).value();
    auto started = std::chrono::steady_clock::now();
    // Runs on another thread so that the wait for it can have a limit of its own, and a start that
    // gets no timeout is reported as a failure after 10 seconds.
    auto attach = std::async(std::launch::async, [&] { return client->attachExec("e1", false); });
    ASSERT_EQ(attach.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    auto attached = attach.get();
    if (!answers) {
      ASSERT_FALSE(attached.ok());
      EXPECT_EQ(attached.error().text(),
                "error during connect: POST \"http://docker/v1.41/exec/e1/start\": read unix " +
                    socket_path + ": i/o timeout");
      // Shows that the error came from waiting and not at once; 250 instead of 300 allows for
      // timer slack.
      EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(250));
      ::unlink(socket_path.c_str());
      continue;
    }
    ASSERT_TRUE(attached.ok()) << attached.error().text();
    char chunk[16];
    Result<std::size_t> got = attached.value()->read(chunk, sizeof chunk);
    ASSERT_TRUE(got.ok()) << got.error().text();
    EXPECT_EQ(std::string(chunk, got.value()), "late");
  }
}

// The attach request's pieces: a connection opened like every other, a
// request whose answer's head only is read, and the bytes that came with
// that head read before anything later.
TEST_F(UnixEngineTest, UpgradedConnectionKeepsEarlyBytesAndHalfCloses) {
  // Written by the server's handler and read by the test at the end. Declared before the server,
  // so it outlives the handler that refers to it.
  std::string received_input;
  ScriptedServer server(socket_path, [&](ServerConnection& connection) {
    if (!connection.readRequest()) return;
    // "early " goes out in the same write as the head, so the client may receive both in one read.
    // The pause makes it likely that "late " comes in a read of its own.
    connection.write("HTTP/1.1 101 UPGRADED\r\nConnection: Upgrade\r\nUpgrade: tcp\r\n\r\nearly ");
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    connection.write("late ");
    // An empty chunk is the end of the client's input. "after-eof" is written after that, so a
    // client that receives it has closed its sending side and can still read.
    for (std::string chunk; !(chunk = connection.readSome()).empty();) received_input += chunk;
    connection.write("after-eof");
  });
  auto settings = parseSettings(testing::variables({{"DOCKER_HOST", host}})).value();
  auto connector = Connector::create(settings).value();
  ApiClient client(connector);
  // buildRequest takes the path without a version; the recorded request below has "/v1.41" before
  // it and a line feed after the body. The two upgrade fields are the caller's to add.
  HttpRequest request =
      client.buildRequest("POST", "/exec/e1/start", R"({"Detach":false,"Tty":true})");
  request.fields.push_back({"Connection", "Upgrade"});
  request.fields.push_back({"Upgrade", "tcp"});
  Result<std::unique_ptr<ByteTransport>> transport = connector->open(Deadline::none());
  ASSERT_TRUE(transport.ok()) << transport.error().text();
  // Receives whatever was read beyond the blank line that ends the head. How much that is depends
  // on timing, so the test checks the joined output and not this string.
  std::string leftover;
  Result<ResponseHead> head = sendAndReadHead(*transport.value(), request, leftover);
  ASSERT_TRUE(head.ok()) << head.error().text();
  EXPECT_EQ(head->status, 101u);
  // Takes over the transport and hands out the leftover before it reads on. Reading from the bare
  // transport would lose "early " whenever it came with the head.
  BufferedTransport attached(std::move(transport.value()), leftover);

  std::string output;
  char chunk[64];
  // The bytes may arrive in any number of pieces, so it reads until all 11 are there. The check
  // for a count above 0 ends the test if the stream stops early; otherwise the loop would spin.
  while (output.size() < std::string("early late ").size()) {
    Result<std::size_t> count = attached.readSome(chunk, sizeof chunk);
    ASSERT_TRUE(count.ok() && count.value() > 0);
    output.append(chunk, count.value());
  }
  EXPECT_EQ(output, "early late ");
  ASSERT_TRUE(attached.writeAll("input bytes").ok());
  ASSERT_TRUE(attached.shutdownSend().ok());
  output.clear();
  // Here a count of 0 is the regular end, reached when the server's handler returns after its last
  // write.
  for (;;) {
    Result<std::size_t> count = attached.readSome(chunk, sizeof chunk);
    ASSERT_TRUE(count.ok());
    if (count.value() == 0) break;
    output.append(chunk, count.value());
  }
  EXPECT_EQ(output, "after-eof");
  // Can be read without a lock: the handler finished adding to it before it sent "after-eof", and
  // that has arrived.
  EXPECT_EQ(received_input, "input bytes");
  ASSERT_EQ(server.requests().size(), 1u);
  RecordedRequest recorded = server.requests()[0];
  EXPECT_EQ(recorded.target, "/v1.41/exec/e1/start");
  EXPECT_EQ(recorded.headers["upgrade"], "tcp");
  EXPECT_EQ(recorded.headers["connection"], "Upgrade");
  EXPECT_EQ(recorded.body, "{\"Detach\":false,\"Tty\":true}\n");
}

}  // namespace
}  // namespace vornex::engine
