// TLS with certificates made for the test, and the proxy routes with small
// scripted proxies.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netinet/in.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>

#include "fake_engine.hpp"
#include "src/engine/api_client.hpp"
#include "src/engine/client.hpp"
#include "support/environment.hpp"

namespace vornex::engine {
namespace {

using testing::answerEach;
using testing::httpAnswer;
using testing::RecordedRequest;
using testing::ScriptedServer;
using testing::ServerConnection;
using testing::ServerTls;
using testing::TempDir;

// Two CAs: "good" signs the server and client certificates the client
// trusts; "rogue" signs ones nobody should accept.
class Certificates {
 public:
  Certificates() {
    run("cd " + dir_.path().string() + " && " + ca("good") + ca("rogue") +
        leaf("server", "good", "subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:engine.test") +
        leaf("wrongname", "good", "subjectAltName=DNS:elsewhere.test") +
        leaf("rogueserver", "rogue", "subjectAltName=IP:127.0.0.1") +
        leaf("nosan", "good", "basicConstraints=CA:FALSE", "localhost") +
        leaf("client", "good", "extendedKeyUsage=clientAuth") +
        leaf("weakserver", "good", "subjectAltName=IP:127.0.0.1", "", kWeakKey) +
        leaf("wildserver", "good", "subjectAltName=DNS:*.test") + "true");
  }
  std::string file(const std::string& name) const { return dir_.file(name); }
  // A DOCKER_CERT_PATH directory with ca.pem of good and the client pair.
  std::string clientDir(const std::string& name) const {
    std::string path = dir_.file(name);
    run("mkdir -p " + path + " && cp " + file("good-ca.pem") + " " + path + "/ca.pem && cp " +
        file("client-cert.pem") + " " + path + "/cert.pem && cp " + file("client-key.pem") + " " +
        path + "/key.pem");
    return path;
  }
  ServerTls server(const std::string& name, const std::string& client_ca = "") const {
    return ServerTls{file(name + "-cert.pem"), file(name + "-key.pem"),
                     client_ca.empty() ? "" : file(client_ca + "-ca.pem")};
  }

 private:
  static constexpr const char* kStrongKey = "-algorithm EC -pkeyopt ec_paramgen_curve:P-256";
  static constexpr const char* kWeakKey = "-algorithm RSA -pkeyopt rsa_keygen_bits:1024";
  static std::string key(const std::string& name, const std::string& kind = kStrongKey) {
    return "openssl genpkey " + kind + " -out " + name + "-key.pem 2>/dev/null && ";
  }
  static std::string ca(const std::string& name) {
    return key(name + "-ca") + "openssl req -x509 -new -key " + name + "-ca-key.pem -out " + name +
           "-ca.pem -days 2 -subj /CN=" + name + "-ca 2>/dev/null && ";
  }
  static std::string leaf(const std::string& name, const std::string& ca_name,
                          const std::string& extension, const std::string& common_name = "",
                          const std::string& key_kind = kStrongKey) {
    return key(name, key_kind) + "openssl req -new -key " + name + "-key.pem -out " + name +
           ".csr -subj /CN=" + (common_name.empty() ? name : common_name) +
           " 2>/dev/null && printf '" + extension + "\\n' > " + name +
           ".ext && openssl x509 -req -in " + name + ".csr -CA " + ca_name + "-ca.pem -CAkey " +
           ca_name + "-ca-key.pem -CAcreateserial -days 2 -extfile " + name + ".ext -out " + name +
           "-cert.pem 2>/dev/null && ";
  }
  static void run(const std::string& command) {
    if (std::system(command.c_str()) != 0) throw std::runtime_error("openssl failed: " + command);
  }
  TempDir dir_;
};

class TlsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { certificates_ = new Certificates(); }
  static void TearDownTestSuite() { delete certificates_; }
  static const Certificates& certs() { return *certificates_; }

  static std::shared_ptr<EngineClient> clientFor(const ScriptedServer& server,
                                                 std::string host = "",
                                                 std::map<std::string, std::string> more = {}) {
    more["DOCKER_HOST"] = host.empty() ? server.tcpHost() : host;
    more["DOCKER_CERT_PATH"] = certs().clientDir("client-dir");
    Result<Settings> settings = parseSettings(testing::variables(more));
    EXPECT_TRUE(settings.ok()) << settings.error().text();
    auto client = EngineClient::fromSettings(settings.value());
    EXPECT_TRUE(client.ok()) << client.error().text();
    return client.value();
  }

  // Opens a TLS connection to server, starts an exec on it and takes the
  // upgraded stream, with what the engine sent after its 101 answer first in
  // line; nullptr (and a failure) when the upgrade does not happen.
  static std::unique_ptr<ByteTransport> upgradedStream(const ScriptedServer& server) {
    auto settings =
        parseSettings(testing::variables({{"DOCKER_HOST", server.tcpHost()},
                                          {"DOCKER_CERT_PATH", certs().clientDir("client-dir")}}))
            .value();
    auto connector = Connector::create(settings).value();
    ApiClient client(connector);
    Result<std::unique_ptr<ByteTransport>> transport = connector->open(Deadline::none());
    if (!transport.ok()) {
      ADD_FAILURE() << transport.error().text();
      return nullptr;
    }
    std::string leftover;
    Result<ResponseHead> head = sendAndReadHead(
        *transport.value(), client.buildRequest("POST", "/exec/e/start", "{}"), leftover);
    if (!head.ok()) {
      ADD_FAILURE() << head.error().text();
      return nullptr;
    }
    if (head->status != 101u) {
      ADD_FAILURE() << "answer " << head->status << " instead of 101";
      return nullptr;
    }
    return std::make_unique<BufferedTransport>(std::move(transport.value()), leftover);
  }

 private:
  static Certificates* certificates_;
};
Certificates* TlsTest::certificates_ = nullptr;

std::string infoAnswer(const RecordedRequest&) {
  return httpAnswer("200 OK", R"({"ID":"x"})");
}

TEST_F(TlsTest, VerifiedEngineWithClientCertificateAnswers) {
  ScriptedServer server("", answerEach(infoAnswer), certs().server("server", "good"));
  // DOCKER_TLS_VERIFY unset: the engine is verified all the same.
  auto client = clientFor(server);
  Status probe = client->probeEngine();
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].target, "/_ping");
  EXPECT_EQ(server.requests()[0].headers["host"], "127.0.0.1:" + std::to_string(server.port()));
  // The name form of the same host.
  auto by_name = clientFor(server, "tcp://localhost:" + std::to_string(server.port()));
  EXPECT_TRUE(by_name->probeEngine().ok());
}

const std::string kNoAlternativeName =
    "the certificate has no subject alternative name (its Common Name is never used as the "
    "host's name)";

TEST_F(TlsTest, UntrustedOrMisnamedEngineIsRefusedWithoutTlsVerify) {
  struct Case {
    std::string certificate;
    std::string host;
    std::string problem;
  };
  const Case cases[] = {
      {"rogueserver", "127.0.0.1", "unable to get local issuer certificate"},
      {"wrongname", "127.0.0.1", "IP address mismatch"},
      // CN=localhost and no subject alternative name: the Common Name is
      // never taken for the host's name, and the text says that, not a
      // mismatch.
      {"nosan", "localhost", kNoAlternativeName},
      {"nosan", "127.0.0.1", kNoAlternativeName},
      // Refusals where OpenSSL's own words would not say what to change.
      {"weakserver", "127.0.0.1",
       "EE certificate key too weak: this system's OpenSSL refuses it at its security level (RSA "
       "keys need 2048 bits or more, signatures SHA-256 or better); the engine needs a stronger "
       "certificate"},
      {"server", "[::ffff:127.0.0.1]",
       "IP address mismatch: the engine's address ::ffff:127.0.0.1 is an IPv4 address written as "
       "IPv6, and the certificate names 127.0.0.1; an IPv4 address in a certificate is never "
       "matched against an IPv6 one: use 127.0.0.1 in DOCKER_HOST"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.certificate);
    ScriptedServer server("", answerEach(infoAnswer), certs().server(c.certificate));
    const std::string authority = c.host + ":" + std::to_string(server.port());
    auto client = clientFor(server, "tcp://" + authority, {{"DOCKER_TLS_VERIFY", ""}});
    Status probe = client->probeEngine();
    ASSERT_FALSE(probe.ok());
    EXPECT_EQ(probe.error().text(),
              "error during connect: GET \"https://" + authority +
                  "/_ping\": tls handshake: certificate verify failed: " + c.problem);
    EXPECT_EQ(probe.error().kind(), ErrorKind::tls_refused);
    EXPECT_TRUE(server.requests().empty());
  }
}

// A wildcard that leaves a single label ("*.test") is never matched, and the
// refusal says so rather than "mismatch" against a name that looks right.
// The name is handed to the handshake directly: nothing resolves it here.
TEST_F(TlsTest, WildcardOverASingleLabelIsRefusedAsSuch) {
  ScriptedServer server("", answerEach(infoAnswer), certs().server("wildserver"));
  Settings settings =
      parseSettings(testing::variables({{"DOCKER_HOST", server.tcpHost()},
                                        {"DOCKER_CERT_PATH", certs().clientDir("client-dir")}}))
          .value();
  auto config = TlsClientConfig::load(settings);
  ASSERT_TRUE(config.ok()) << config.error().text();
  Deadline deadline = Deadline::after(std::chrono::seconds(10));
  auto fd = dialTcp("127.0.0.1", server.port(), deadline, std::chrono::seconds(30));
  ASSERT_TRUE(fd.ok()) << fd.error().text();
  auto started = startTls(std::move(fd.value()), *config.value(), "engine.test", deadline, nullptr);
  ASSERT_FALSE(started.ok());
  EXPECT_EQ(started.error().text(),
            "tls handshake: certificate verify failed: hostname mismatch: the certificate's name "
            "*.test is a wildcard with fewer than two labels after *, which is never matched; the "
            "engine needs a certificate that names engine.test");
}

// An engine that takes the connection and never answers the handshake is
// not an engine that is not there: the text says what stalled.
TEST_F(TlsTest, StalledHandshakeIsNamedAsSuch) {
  ScriptedServer server("", [](ServerConnection& connection) {
    while (!connection.readSome().empty()) {
    }
  });
  auto settings =
      parseSettings(testing::variables({{"DOCKER_HOST", server.tcpHost()},
                                        {"DOCKER_CERT_PATH", certs().clientDir("client-dir")}}))
          .value();
  settings.connect_timeout = std::chrono::milliseconds(300);
  auto client = EngineClient::fromSettings(settings).value();
  Status probe = client->probeEngine();
  ASSERT_FALSE(probe.ok());
  EXPECT_EQ(probe.error().kind(), ErrorKind::tls_stalled);
  EXPECT_EQ(probe.error().text(), "The engine at " + server.tcpHost() +
                                      " took the connection but did not finish the TLS handshake "
                                      "within 300 ms: tls handshake: i/o timeout");
}

// ca.pem names the engine's authority: with it, nothing else is trusted, not
// even what SSL_CERT_FILE (OpenSSL's stand-in for the system roots) names;
// without it, the system roots are.
TEST_F(TlsTest, CaPemIsTheOnlyAuthorityTheSystemRootsOnlyWithoutIt) {
  const std::string with_ca = certs().clientDir("client-dir");
  const std::string without_ca = certs().clientDir("client-dir-without-ca");
  std::filesystem::remove(without_ca + "/ca.pem");
  struct Case {
    std::string server;
    std::string cert_path;
    bool accepted;
  };
  const Case cases[] = {
      {"rogueserver", with_ca, false},
      {"server", with_ca, true},
      {"rogueserver", without_ca, true},
      {"server", without_ca, false},
  };
  test_support::ScopedEnv system_roots("SSL_CERT_FILE", certs().file("rogue-ca.pem"));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server + " " + c.cert_path);
    ScriptedServer server("", answerEach(infoAnswer), certs().server(c.server));
    auto client = EngineClient::fromSettings(
                      parseSettings(testing::variables({{"DOCKER_HOST", server.tcpHost()},
                                                        {"DOCKER_CERT_PATH", c.cert_path}}))
                          .value())
                      .value();
    Status probe = client->probeEngine();
    EXPECT_EQ(probe.ok(), c.accepted) << (probe.ok() ? "" : probe.error().text());
    if (!c.accepted) {
      EXPECT_NE(probe.error().text().find("unable to get local issuer certificate"),
                std::string::npos)
          << probe.error().text();
    }
  }
}

TEST_F(TlsTest, EngineRefusingOurCertificateSuggestsTlsVerify) {
  // The engine wants a client certificate from the rogue CA.
  ScriptedServer server("", answerEach(infoAnswer), certs().server("server", "rogue"));
  auto client = clientFor(server);
  Status probe = client->probeEngine();
  ASSERT_FALSE(probe.ok());
  const std::string prefix =
      "The server probably has client authentication (--tlsverify) enabled. Please check your "
      "TLS client certification settings: remote error: tls: ";
  EXPECT_EQ(probe.error().text().substr(0, prefix.size()), prefix) << probe.error().text();
}

TEST_F(TlsTest, MissingClientCertificateIsASettingsError) {
  TempDir empty;
  Result<Settings> settings = parseSettings(testing::variables(
      {{"DOCKER_HOST", "tcp://127.0.0.1:1"}, {"DOCKER_CERT_PATH", empty.path().string()}}));
  ASSERT_TRUE(settings.ok());
  auto client = EngineClient::fromSettings(settings.value());
  ASSERT_FALSE(client.ok());
  EXPECT_EQ(client.error().text(), "unable to use DOCKER_CERT_PATH `" + empty.path().string() +
                                       "`: open " + empty.path().string() +
                                       "/cert.pem: no such file or directory");
}

TEST_F(TlsTest, CertificateFileErrorsNameTheCause) {
  TempDir dir;
  const std::string good = certs().clientDir("client-dir");
  auto with = [&](const std::string& name, const std::string& setup) {
    std::string path = dir.file(name);
    std::string command =
        "mkdir " + path + " && cp " + good + "/*.pem " + path + " && cd " + path + " && " + setup;
    EXPECT_EQ(std::system(command.c_str()), 0) << command;
    return path;
  };
  struct Case {
    std::string directory;
    std::string problem;
  };
  const Case cases[] = {
      {with("dir", "rm cert.pem && mkdir cert.pem"), "read {}/cert.pem: is a directory"},
      {with("certaskey", "cp cert.pem key.pem"), "no private key in {}/key.pem"},
      {with("keyascert", "cp key.pem cert.pem"), "no certificate in {}/cert.pem"},
      {with("otherkey", "cp " + certs().file("server-key.pem") + " key.pem"),
       "the private key in {}/key.pem does not belong to the certificate in {}/cert.pem"},
      {with("encrypted", "openssl pkey -in key.pem -aes256 -passout pass:x -out k && mv k key.pem"),
       "the private key in {}/key.pem is encrypted; only an unencrypted key can be used"},
      {with("emptyca", ": > ca.pem"), "no certificate in {}/ca.pem"},
  };
  for (const Case& c : cases) {
    std::string expected = c.problem;
    for (std::size_t at; (at = expected.find("{}")) != std::string::npos;) {
      expected.replace(at, 2, c.directory);
    }
    Result<Settings> settings = parseSettings(testing::variables(
        {{"DOCKER_HOST", "tcp://127.0.0.1:1"}, {"DOCKER_CERT_PATH", c.directory}}));
    auto client = EngineClient::fromSettings(settings.value());
    ASSERT_FALSE(client.ok()) << c.directory;
    EXPECT_EQ(client.error().text(),
              "unable to use DOCKER_CERT_PATH `" + c.directory + "`: " + expected);
  }
}

TEST_F(TlsTest, TlsVerifyWithoutCertPathTakesTheCallersDotDocker) {
  ScriptedServer server("", answerEach(infoAnswer), certs().server("server", "good"));
  TempDir home;
  auto homeLookup = [&] { return std::optional<std::string>(home.path().string()); };
  auto clientFromHome = [&] {
    Result<Settings> settings = parseSettings(
        testing::variables({{"DOCKER_HOST", server.tcpHost()}, {"DOCKER_TLS_VERIFY", "1"}}),
        homeLookup);
    return EngineClient::fromSettings(settings.value());
  };
  const std::string docker_dir = home.file(".docker");
  const std::string prefix = "unable to use the certificates in `" + docker_dir +
                             "` (DOCKER_TLS_VERIFY is set, DOCKER_CERT_PATH is not): open ";
  // No ~/.docker: no client at all, so no plain connection and nothing runs.
  auto missing = clientFromHome();
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), prefix + docker_dir + "/cert.pem: no such file or directory");

  std::filesystem::copy(certs().clientDir("client-dir"), docker_dir);
  auto client = clientFromHome();
  ASSERT_TRUE(client.ok()) << client.error().text();
  Status probe = client.value()->probeEngine();
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  ASSERT_EQ(server.requests().size(), 1u);

  // Here ca.pem is required too.
  std::filesystem::remove(docker_dir + "/ca.pem");
  auto without_ca = clientFromHome();
  ASSERT_FALSE(without_ca.ok());
  EXPECT_EQ(without_ca.error().text(), prefix + docker_dir + "/ca.pem: no such file or directory");
}

// DOCKER_TLS_VERIFY asks for the engine's authority to be named: without
// ca.pem (as without either half of the client's pair) nothing is trusted in
// its place, and the launcher does not start.
TEST_F(TlsTest, TlsVerifyRequiresEachFileInTheCertificateDirectory) {
  ScriptedServer server("", answerEach(infoAnswer), certs().server("server", "good"));
  test_support::ScopedEnv system_roots("SSL_CERT_FILE", certs().file("good-ca.pem"));
  for (std::string missing : {"ca.pem", "cert.pem", "key.pem"}) {
    SCOPED_TRACE(missing);
    const std::string directory = certs().clientDir("without-" + missing);
    std::filesystem::remove(directory + "/" + missing);
    auto client = EngineClient::fromSettings(
        parseSettings(testing::variables({{"DOCKER_HOST", server.tcpHost()},
                                          {"DOCKER_CERT_PATH", directory},
                                          {"DOCKER_TLS_VERIFY", "1"}}))
            .value());
    ASSERT_FALSE(client.ok());
    EXPECT_EQ(client.error().text(), "unable to use DOCKER_CERT_PATH `" + directory + "`: open " +
                                         directory + "/" + missing + ": no such file or directory");
  }
  EXPECT_EQ(server.connectionsAccepted(), 0);
}

TEST_F(TlsTest, UnixSocketNeverCarriesTls) {
  TempDir dir;
  ScriptedServer server(dir.file("engine.sock"), answerEach(infoAnswer));
  for (std::string cert_path : {certs().clientDir("client-dir"), dir.file("absent")}) {
    Result<Settings> settings =
        parseSettings(testing::variables({{"DOCKER_HOST", "unix://" + dir.file("engine.sock")},
                                          {"DOCKER_CERT_PATH", cert_path},
                                          {"DOCKER_TLS_VERIFY", "1"}}));
    ASSERT_TRUE(settings.ok()) << settings.error().text();
    auto client = EngineClient::fromSettings(settings.value());
    ASSERT_TRUE(client.ok()) << client.error().text();
    Status probe = client.value()->probeEngine();
    EXPECT_TRUE(probe.ok()) << probe.error().text();
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(TlsTest, UpgradedTlsConnectionCarriesBothWaysAndHalfCloses) {
  std::string received;
  bool close_notify_received = false;
  ScriptedServer server(
      "",
      [&](ServerConnection& connection) {
        if (!connection.readRequest()) return;
        connection.requireCloseNotify();
        connection.write("HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\nearly ");
        for (std::string chunk; !(chunk = connection.readSome()).empty();) received += chunk;
        // The end of the input is a TLS close_notify, not only the socket's
        // end, which a strict peer would take for a truncation.
        close_notify_received = connection.closeNotifyReceived();
        connection.write("answer");
      },
      certs().server("server", "good"));
  std::unique_ptr<ByteTransport> attached = upgradedStream(server);
  ASSERT_NE(attached, nullptr);
  // A reader waits while the writer sends: the two directions run at once.
  std::string output;
  std::thread reader([&] {
    char chunk[64];
    for (;;) {
      Result<std::size_t> count = attached->readSome(chunk, sizeof chunk);
      if (!count.ok() || count.value() == 0) return;
      output.append(chunk, count.value());
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(attached->writeAll("typed input").ok());
  EXPECT_TRUE(attached->shutdownSend().ok());
  reader.join();
  EXPECT_EQ(output, "early answer");
  EXPECT_EQ(received, "typed input");
  EXPECT_TRUE(close_notify_received);
}

// The attach connection is opened ahead, while the requests before it run,
// and resumes the session of the first connection.  Whatever becomes of it
// (the engine cannot resume, closes it before it is used, or is gone by
// then), the attach behaves as if it had opened its own connection.
TEST_F(TlsTest, AttachConnectionOpenedAheadResumesOrFallsBack) {
  enum class Engine { resumes, refuses_resumption, drops_the_spare, gone };
  struct Case {
    Engine engine;
    int connections;  // accepted by the engine in all (failed handshakes too)
    // Whether the attach's handshake resumed an earlier session; either
    // when the spare ended without a close_notify (OpenSSL may or may not
    // keep offering the session of such a connection).
    std::optional<bool> resumed;
  };
  for (Case c : {Case{Engine::resumes, 2, true}, Case{Engine::refuses_resumption, 3, false},
                 Case{Engine::drops_the_spare, 3, std::nullopt}, Case{Engine::gone, 0, false}}) {
    SCOPED_TRACE(static_cast<int>(c.engine));
    std::atomic<int> handshaken{0};
    std::atomic<bool> attach_resumed{false};
    std::atomic<bool> spare_dropped{false};
    ServerTls tls = certs().server("server", "good");
    tls.session_id_context = c.engine != Engine::refuses_resumption;
    auto server = std::make_unique<ScriptedServer>(
        "",
        [&](ServerConnection& connection) {
          int number = ++handshaken;
          // The connection opened ahead is the second; dropped at once, the
          // client finds it closed when the attach comes to use it.
          if (c.engine == Engine::drops_the_spare && number == 2) {
            connection.shutdownWrite();
            spare_dropped = true;
            return;
          }
          while (std::optional<RecordedRequest> request = connection.readRequest()) {
            if (request->target.ends_with("/start")) {
              attach_resumed = connection.resumedSession();
              connection.write("HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\nout");
              return;
            }
            connection.write(httpAnswer("200 OK", "OK", "text/plain"));
          }
        },
        tls);
    auto client = clientFor(*server);
    ASSERT_TRUE(client->probeEngine().ok());
    if (c.engine == Engine::gone) server.reset();
    client->prepareAttach();
    // The engine's end of it is on its way before the attach looks (the
    // race of an engine that closes as a request goes out is another one).
    for (int i = 0; c.engine == Engine::drops_the_spare && !spare_dropped && i < 5000; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    auto attached = client->attachExec("e", false);
    if (c.engine == Engine::gone) {
      ASSERT_FALSE(attached.ok());
      EXPECT_EQ(attached.error().text().rfind(
                    "cannot connect to the Docker daemon. Is 'docker daemon' running on this "
                    "host?: ",
                    0),
                0u)
          << attached.error().text();
      continue;
    }
    ASSERT_TRUE(attached.ok()) << attached.error().text();
    std::string output;
    char buffer[16];
    while (output.size() < 3) {
      Result<std::size_t> count = attached.value()->read(buffer, sizeof buffer);
      if (!count.ok() || count.value() == 0) break;
      output.append(buffer, count.value());
    }
    EXPECT_EQ(output, "out");
    (void)attached.value()->close();
    EXPECT_EQ(server->connectionsAccepted(), c.connections);
    server.reset();  // waits for the handlers
    if (c.resumed) {
      EXPECT_EQ(attach_resumed, *c.resumed);
    }
  }
}

// An engine that cannot take a session may stall, reset or end the
// handshake that offers one rather than go on in full: each is given up on
// (a stall after a short wait) and a full handshake made on a new
// connection, which then works.
TEST_F(TlsTest, FailedResumedHandshakeIsMadeOnceMoreInFull) {
  for (testing::ResumptionFault fault :
       {testing::ResumptionFault::stall, testing::ResumptionFault::reset,
        testing::ResumptionFault::end}) {
    SCOPED_TRACE(static_cast<int>(fault));
    ServerTls tls = certs().server("server");
    tls.resumption_fault = fault;
    std::vector<bool> resumed;
    std::mutex resumed_mutex;
    ScriptedServer server(
        "",
        [&](ServerConnection& connection) {
          {
            std::lock_guard lock(resumed_mutex);
            resumed.push_back(connection.resumedSession());
          }
          answerEach(infoAnswer)(connection);
        },
        tls);
    Settings settings =
        parseSettings(testing::variables({{"DOCKER_HOST", server.tcpHost()},
                                          {"DOCKER_CERT_PATH", certs().clientDir("client-dir")}}))
            .value();
    settings.resumed_handshake_step = std::chrono::milliseconds(200);
    auto connector = Connector::create(settings).value();
    ApiClient client(connector);
    // The first connection's answer brings the session (TLS 1.3 sends it
    // after the handshake).
    ASSERT_TRUE(client.probeEngine().ok());
    auto started = std::chrono::steady_clock::now();
    Result<std::unique_ptr<ByteTransport>> second =
        connector->open(Deadline::after(std::chrono::seconds(5)));
    ASSERT_TRUE(second.ok()) << second.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    std::string leftover;
    Result<HttpResponse> answer = exchangeRequest(
        *second.value(), client.buildRequest("GET", "/info", std::nullopt), kMaxErrorBodyBytes);
    ASSERT_TRUE(answer.ok()) << answer.error().text();
    second.value()->close();
    // The failed one is not counted by the handler: it never got that far.
    EXPECT_EQ(server.connectionsAccepted(), 3);
    std::lock_guard lock(resumed_mutex);
    EXPECT_EQ(resumed, (std::vector<bool>{false, false}));
  }
}

// The attach connection opened ahead has the limits of any connection
// attempt: an engine that takes the connection and never answers its
// handshake costs a bounded wait and a clear error, not a hung launcher.
TEST_F(TlsTest, AttachConnectionOpenedAheadHasTheConnectLimits) {
  ScriptedServer engine("", answerEach(infoAnswer), certs().server("server"));
  // In front of the engine: the first connection is passed on, every later
  // one taken and left without a word.
  std::atomic<int> taken{0};
  ScriptedServer front("", [&](ServerConnection& connection) {
    if (++taken == 1) {
      int upstream = testing::connectLoopback(engine.port());
      testing::relayBytes(connection, upstream);
      ::close(upstream);
      return;
    }
    while (!connection.readSome().empty()) {
    }
  });
  Settings settings =
      parseSettings(testing::variables({{"DOCKER_HOST", front.tcpHost()},
                                        {"DOCKER_CERT_PATH", certs().clientDir("client-dir")}}))
          .value();
  settings.connect_timeout = std::chrono::milliseconds(300);
  settings.resumed_handshake_step = std::chrono::milliseconds(100);
  auto client = EngineClient::fromSettings(settings).value();
  ASSERT_TRUE(client->probeEngine().ok());
  auto started = std::chrono::steady_clock::now();
  client->prepareAttach();
  auto attach = std::async(std::launch::async, [&] { return client->attachExec("e", false); });
  ASSERT_EQ(attach.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto attached = attach.get();
  ASSERT_FALSE(attached.ok());
  EXPECT_TRUE(attached.error().text().starts_with(
      "cannot connect to the Docker daemon. Is 'docker daemon' running on this host?: "))
      << attached.error().text();
  EXPECT_NE(attached.error().text().find("i/o timeout"), std::string::npos)
      << attached.error().text();
  // Ahead: a resumed try and a full one, within the one limit of the attach
  // connection; the attach's own attempt has nothing of it left (it may
  // still connect, never wait for a handshake).
  EXPECT_GE(taken, 3);
  EXPECT_LE(taken, 4);
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(1500));
}

// Over TLS too the answer to the start request has a limit.
TEST_F(TlsTest, StartAnswerHasALimit) {
  ScriptedServer server(
      "",
      [&](ServerConnection& connection) {
        while (std::optional<RecordedRequest> request = connection.readRequest()) {
          if (request->target.ends_with("/start")) break;
          connection.write(httpAnswer("200 OK", "OK", "text/plain"));
        }
        while (!connection.readSome().empty()) {
        }
      },
      certs().server("server", "good"));
  Settings settings =
      parseSettings(testing::variables({{"DOCKER_HOST", server.tcpHost()},
                                        {"DOCKER_CERT_PATH", certs().clientDir("client-dir")}}))
          .value();
  settings.start_answer_timeout = std::chrono::milliseconds(300);
  auto client = EngineClient::fromSettings(settings).value();
  ASSERT_TRUE(client->probeEngine().ok());
  client->prepareAttach();
  auto attach = std::async(std::launch::async, [&] { return client->attachExec("e", false); });
  ASSERT_EQ(attach.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  auto attached = attach.get();
  ASSERT_FALSE(attached.ok());
  EXPECT_EQ(attached.error().text(), "error during connect: POST \"https://" +
                                         settings.authority() +
                                         "/v1.41/exec/e/start\": read: i/o timeout");
}

// The end of an attached TLS stream: the engine's close_notify is its end;
// a socket that ends without one, between two records or within one, has
// cut the stream, which is an error, never a clean end.
TEST_F(TlsTest, StreamEndsCleanlyOnlyWithACloseNotify) {
  enum class End { close_notify, bare_end, within_record };
  for (End end : {End::close_notify, End::bare_end, End::within_record}) {
    SCOPED_TRACE(static_cast<int>(end));
    ScriptedServer server(
        "",
        [&](ServerConnection& connection) {
          if (!connection.readRequest()) return;
          connection.write("HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\nfirst");
          std::this_thread::sleep_for(std::chrono::milliseconds(50));
          if (end == End::bare_end) connection.endWithoutCloseNotify();
          if (end == End::within_record) connection.cutWithinRecord(std::string(4000, 'x'));
          // close_notify: the server sends it as the handler returns.
        },
        certs().server("server", "good"));
    std::unique_ptr<ByteTransport> attached = upgradedStream(server);
    ASSERT_NE(attached, nullptr);
    std::string output;
    Result<std::size_t> count = std::size_t{0};
    char chunk[8192];
    while ((count = attached->readSome(chunk, sizeof chunk)).ok() && count.value() > 0) {
      output.append(chunk, count.value());
    }
    EXPECT_EQ(output, "first");
    if (end == End::close_notify) {
      EXPECT_TRUE(count.ok()) << count.error().text();
    } else {
      ASSERT_FALSE(count.ok());
      EXPECT_EQ(count.error().text(),
                "read: unexpected EOF (the engine's TLS stream ended without its close_notify)");
      EXPECT_EQ(count.error().kind(), ErrorKind::tls_truncated);
    }
  }
}

// A proxy that cannot be reached is named as the cause, its password
// hidden, not taken for an engine that cannot be reached.
TEST(ProxyRouteTest, DeadProxyIsNamedAsTheCause) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  socklen_t length = sizeof address;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  ::close(fd);
  const std::string dead = "127.0.0.1:" + std::to_string(ntohs(address.sin_port));
  const std::string refused = "dial tcp " + dead + ": connect: connection refused";
  struct Case {
    std::string variable;
    std::string url;
    std::string text;
  };
  const Case cases[] = {
      {"HTTP_PROXY", "http://alice:S3cret@" + dead,
       "error during connect: GET \"http://engine.test:2375/_ping\": proxyconnect tcp "
       "http://alice:xxxxx@" +
           dead + ": " + refused},
      {"ALL_PROXY", "socks5h://bob:S3cret@" + dead,
       "error during connect: GET \"http://engine.test:2375/_ping\": socks connect tcp "
       "socks5h://bob:xxxxx@" +
           dead + ": " + refused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.variable);
    auto client = EngineClient::fromSettings(
                      parseSettings(testing::variables({{"DOCKER_HOST", "tcp://engine.test:2375"},
                                                        {c.variable, c.url}}))
                          .value())
                      .value();
    EXPECT_EQ(client->probeEngine().error().text(), c.text);
  }
}

// An engine that goes away under an attached TLS stream: the writes fail
// with a fault the pump reports, and no SIGPIPE ends the process (OpenSSL
// writes to the socket with write()).
TEST_F(TlsTest, WritesToAnEngineThatHasGoneAreAFaultNotASigpipe) {
  ScriptedServer server(
      "",
      [&](ServerConnection& connection) {
        if (!connection.readRequest()) return;
        connection.write("HTTP/1.1 101 UPGRADED\r\nUpgrade: tcp\r\n\r\n");
      },
      certs().server("server", "good"));
  std::unique_ptr<ByteTransport> attached = upgradedStream(server);
  ASSERT_NE(attached, nullptr);
  // Whatever stays in flight, writes meet the closed socket well before the
  // end of the loop.  The first failure reports the reset; once that has been
  // taken (here by the write itself, in a run often by the reader), the
  // socket answers every later write with EPIPE, and the kernel with SIGPIPE.
  const std::string chunk(16384, 'x');
  std::vector<std::string> faults;
  for (int i = 0; i < 4096 && faults.size() < 3; ++i) {
    if (Status written = attached->writeAll(chunk); !written) {
      faults.push_back(written.error().text());
    }
  }
  ASSERT_EQ(faults.size(), 3u);
  for (const std::string& cause : faults) EXPECT_EQ(cause.rfind("write", 0), 0u) << cause;
}

// A SOCKS5 proxy that wants user "me" with password "pw" (when given) and
// relays to the engine at engine_port, whatever name it is asked for.
ScriptedServer::Handler socksProxy(std::uint16_t engine_port, std::string* asked_for,
                                   bool with_password, char reply = 0x00) {
  return [=](ServerConnection& connection) {
    std::string greeting = connection.readExactly(2);
    connection.readExactly(static_cast<unsigned char>(greeting[1]));
    if (with_password) {
      connection.write(std::string("\x05\x02", 2));
      std::string auth = connection.readExactly(2);
      std::string user = connection.readExactly(static_cast<unsigned char>(auth[1]));
      std::string length = connection.readExactly(1);
      std::string password = connection.readExactly(static_cast<unsigned char>(length[0]));
      bool accepted = user == "me" && password == "pw";
      connection.write(std::string("\x01", 1) + (accepted ? '\x00' : '\x01'));
      if (!accepted) return;
    } else {
      connection.write(std::string("\x05\x00", 2));
    }
    std::string request = connection.readExactly(5);
    std::string name = connection.readExactly(static_cast<unsigned char>(request[4]));
    std::string port = connection.readExactly(2);
    *asked_for = name + ":" +
                 std::to_string((static_cast<unsigned char>(port[0]) << 8) |
                                static_cast<unsigned char>(port[1]));
    connection.write(std::string("\x05", 1) + reply +
                     std::string("\x00\x01\x7f\x00\x00\x01\x00\x00", 8));
    if (reply != 0x00) return;
    int engine = testing::connectLoopback(engine_port);
    testing::relayBytes(connection, engine);
    ::close(engine);
  };
}

TEST(ProxyRouteTest, Socks5ProxyCarriesTheConnection) {
  for (bool with_password : {false, true}) {
    SCOPED_TRACE(with_password);
    ScriptedServer engine("", answerEach(infoAnswer));
    std::string asked_for;
    ScriptedServer socks("", socksProxy(engine.port(), &asked_for, with_password));
    std::string proxy = with_password ? "socks5://me:pw@127.0.0.1:" : "socks5://127.0.0.1:";
    Result<Settings> settings =
        parseSettings(testing::variables({{"DOCKER_HOST", "tcp://engine.test:2375"},
                                          {"all_proxy", proxy + std::to_string(socks.port())}}));
    auto client = EngineClient::fromSettings(settings.value()).value();
    Status probe = client->probeEngine();
    ASSERT_TRUE(probe.ok()) << probe.error().text();
    EXPECT_EQ(asked_for, "engine.test:2375");
    // The tunnel stays open for the next request.
    ASSERT_TRUE(client->inspectContainer("c1").ok());
    ASSERT_EQ(engine.requests().size(), 2u);
    EXPECT_EQ(engine.requests()[0].headers["host"], "engine.test:2375");
    EXPECT_EQ(socks.connectionsAccepted(), 1);
  }
}

TEST(ProxyRouteTest, Socks5RefusalAndNoProxyExemption) {
  ScriptedServer engine("", answerEach(infoAnswer));
  std::string asked_for;
  ScriptedServer socks("", socksProxy(engine.port(), &asked_for, false, 0x05));
  std::string socks_url = "socks5://127.0.0.1:" + std::to_string(socks.port());
  auto refused = EngineClient::fromSettings(
                     parseSettings(testing::variables({{"DOCKER_HOST", "tcp://engine.test:2375"},
                                                       {"ALL_PROXY", socks_url}}))
                         .value())
                     .value();
  EXPECT_EQ(refused->probeEngine().error().text(),
            "error during connect: GET \"http://engine.test:2375/_ping\": socks connect tcp "
            "127.0.0.1:" +
                std::to_string(socks.port()) + "->engine.test:2375: connection refused");

  auto exempt = EngineClient::fromSettings(
                    parseSettings(testing::variables({{"DOCKER_HOST", engine.tcpHost()},
                                                      {"ALL_PROXY", socks_url},
                                                      {"NO_PROXY", "127.0.0.0/8"}}))
                        .value())
                    .value();
  EXPECT_TRUE(exempt->probeEngine().ok());
  EXPECT_EQ(socks.connectionsAccepted(), 1);  // only the refused attempt
}

TEST(ProxyRouteTest, LoopbackEngineNeverGoesThroughTheSocksProxy) {
  ScriptedServer engine("", answerEach(infoAnswer));
  std::string asked_for;
  ScriptedServer socks("", socksProxy(engine.port(), &asked_for, false, 0x05));
  for (std::string host : {"127.0.0.1", "localhost"}) {
    auto client =
        EngineClient::fromSettings(
            parseSettings(
                testing::variables(
                    {{"DOCKER_HOST", "tcp://" + host + ":" + std::to_string(engine.port())},
                     {"ALL_PROXY", "socks5://me:pw@127.0.0.1:" + std::to_string(socks.port())}}))
                .value())
            .value();
    Status probe = client->probeEngine();
    EXPECT_TRUE(probe.ok()) << host << ": " << probe.error().text();
  }
  EXPECT_EQ(socks.connectionsAccepted(), 0);
  EXPECT_EQ(engine.requests().size(), 2u);
}

TEST(ProxyRouteTest, HttpProxyGetsAbsoluteTargetsAndTheCredentials) {
  struct Case {
    std::string user_info;
    std::string authorization;  // "" : no such field
  };
  const Case cases[] = {
      {"", ""},
      {"alice:S3cret@", "Basic YWxpY2U6UzNjcmV0"},
      // Percent-escapes in the URL are the user's bytes on the wire.
      {"al%40ice:S3%3Acret%2F@", "Basic YWxAaWNlOlMzOmNyZXQv"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user_info);
    // The proxy answers in the engine's place and keeps what it was sent.
    ScriptedServer proxy("", answerEach(infoAnswer));
    auto client = EngineClient::fromSettings(
                      parseSettings(testing::variables(
                                        {{"DOCKER_HOST", "tcp://engine.test:2375/pre"},
                                         {"http_proxy", "http://" + c.user_info + "127.0.0.1:" +
                                                            std::to_string(proxy.port())}}))
                          .value())
                      .value();
    ASSERT_TRUE(client->inspectContainer("c1").ok());
    ASSERT_TRUE(client->probeEngine().ok());
    ASSERT_EQ(proxy.requests().size(), 2u);
    EXPECT_EQ(proxy.requests()[0].target, "http://engine.test:2375/pre/v1.41/containers/c1/json");
    for (RecordedRequest request : proxy.requests()) {
      EXPECT_EQ(request.headers["host"], "engine.test:2375");
      EXPECT_EQ(request.headers.count("proxy-authorization"), c.authorization.empty() ? 0u : 1u);
      EXPECT_EQ(request.headers["proxy-authorization"], c.authorization);
    }
  }
}

TEST_F(TlsTest, HttpsProxyTunnelsWithConnect) {
  ScriptedServer engine("", answerEach(infoAnswer), certs().server("server", "good"));
  std::string connect_target;
  std::string authorization;
  ScriptedServer proxy("", [&](ServerConnection& connection) {
    std::optional<RecordedRequest> request = connection.readRequest();
    if (!request) return;
    connect_target = request->method + " " + request->target;
    authorization = request->headers["proxy-authorization"];
    if (request->target != "engine.test:2376") {
      connection.write("HTTP/1.1 403 Forbidden\r\nContent-Length: 0\r\n\r\n");
      return;
    }
    connection.write("HTTP/1.1 200 Connection established\r\n\r\n");
    int upstream = testing::connectLoopback(engine.port());
    testing::relayBytes(connection, upstream);
    ::close(upstream);
  });
  std::string proxy_url = "http://me:pw@127.0.0.1:" + std::to_string(proxy.port());
  auto client = clientFor(engine, "tcp://engine.test:2376", {{"HTTPS_PROXY", proxy_url}});
  Status probe = client->probeEngine();
  ASSERT_TRUE(probe.ok()) << probe.error().text();
  EXPECT_EQ(connect_target, "CONNECT engine.test:2376");
  EXPECT_EQ(authorization, "Basic bWU6cHc=");
  // One tunnel and one handshake carry the next request too.
  ASSERT_TRUE(client->inspectContainer("c1").ok());
  ASSERT_EQ(engine.requests().size(), 2u);
  EXPECT_EQ(engine.requests()[0].target, "/_ping");
  EXPECT_EQ(proxy.connectionsAccepted(), 1);
  EXPECT_EQ(engine.connectionsAccepted(), 1);

  auto refused = clientFor(engine, "tcp://other.test:2376", {{"HTTPS_PROXY", proxy_url}});
  EXPECT_EQ(refused->probeEngine().error().text(),
            "error during connect: GET \"https://other.test:2376/_ping\": proxyconnect tcp "
            "127.0.0.1:" +
                std::to_string(proxy.port()) +
                "->other.test:2376: the proxy answered 403 Forbidden");
}

}  // namespace
}  // namespace vornex::engine
