// The pure pieces: settings from a variable table, request texts, proxy rules.
#include <gtest/gtest.h>

#include <map>

#include "src/engine/client.hpp"
#include "src/engine/proxy.hpp"
#include "src/engine/request_text.hpp"
#include "src/engine/settings.hpp"
#include "support/environment.hpp"

namespace vornex::engine {
namespace {

const auto tableLookup = test_support::tableEnvironment;

// A machine without any docker client configuration, so that these cases
// read the variables alone, whatever the test machine's ~/.docker holds.
class NoConfigFiles final : public ConfigFiles {
 public:
  Result<std::optional<std::string>> read(const std::string&) const override {
    return std::optional<std::string>();
  }
  Result<bool> isDirectory(const std::string&) const override { return false; }
};

Result<Settings> parseVariables(const EnvironmentLookup& lookup,
                                const HomeDirectoryLookup& home = callerHomeDirectory) {
  static const NoConfigFiles files;
  return parseSettings(lookup, home, files);
}

TEST(SettingsTest, DefaultsToTheLocalSocketAndVersion141) {
  Result<Settings> settings = parseVariables(tableLookup({}));
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_EQ(settings->host, "unix:///var/run/docker.sock");
  EXPECT_EQ(settings->kind, EndpointKind::unix_socket);
  EXPECT_EQ(settings->socket_path, "/var/run/docker.sock");
  EXPECT_EQ(settings->authority(), "docker");
  EXPECT_EQ(settings->apiPath("/info"), "/v1.41/info");
  EXPECT_FALSE(settings->usesTls());
  EXPECT_EQ(settings->connect_timeout, std::chrono::seconds(32));
}

TEST(SettingsTest, ReadsEndpointVersionAndPrefix) {
  struct Case {
    std::map<std::string, std::string> variables;
    std::string authority;
    std::string info_path;
  };
  const Case cases[] = {
      {{{"DOCKER_HOST", "tcp://10.1.2.3:2375"}}, "10.1.2.3:2375", "/v1.41/info"},
      {{{"DOCKER_HOST", "tcp://engine.example:4243/base/"}, {"DOCKER_API_VERSION", "v1.24"}},
       "engine.example:4243",
       "/base/v1.24/info"},
      {{{"DOCKER_HOST", "tcp://[::1]:2375/a/b"}}, "[::1]:2375", "/a/b/v1.41/info"},
      {{{"DOCKER_HOST", "tcp://engine"}}, "engine:2375", "/v1.41/info"},
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_CERT_PATH", "/certs"}},
       "engine:2376",
       "/v1.41/info"},
      {{{"DOCKER_HOST", "unix:///run/user/1000/docker.sock"}, {"DOCKER_API_VERSION", "1.19"}},
       "docker",
       "/v1.19/info"},
      {{{"DOCKER_HOST", ""}, {"DOCKER_API_VERSION", ""}}, "docker", "/v1.41/info"},
  };
  for (const Case& c : cases) {
    Result<Settings> settings = parseVariables(tableLookup(c.variables));
    ASSERT_TRUE(settings.ok()) << settings.error().text();
    EXPECT_EQ(settings->authority(), c.authority);
    EXPECT_EQ(settings->apiPath("/info"), c.info_path);
  }
}

// Texts name the endpoint that was tried, also where DOCKER_HOST left out
// its host or port.
TEST(SettingsTest, ShownEndpointFillsInTheHostAndPortTried) {
  const std::pair<std::map<std::string, std::string>, std::string> cases[] = {
      {{{"DOCKER_HOST", "tcp://127.0.0.1"}}, "tcp://127.0.0.1:2375"},
      {{{"DOCKER_HOST", "tcp://engine/pre/"}, {"DOCKER_CERT_PATH", "/c"}}, "tcp://engine:2376/pre"},
      {{{"DOCKER_HOST", "tcp://:2377"}}, "tcp://127.0.0.1:2377"},
      {{{"DOCKER_HOST", "tcp://[::1]"}}, "tcp://[::1]:2375"},
      {{{"DOCKER_HOST", "tcp://Engine:2375/"}}, "tcp://Engine:2375/"},  // as given
      {{{"DOCKER_HOST", "unix:///run/e.sock"}}, "unix:///run/e.sock"},
  };
  for (const auto& [variables, shown] : cases) {
    Result<Settings> settings = parseVariables(tableLookup(variables));
    ASSERT_TRUE(settings.ok()) << settings.error().text();
    EXPECT_EQ(settings->shownEndpoint(), shown);
  }
}

TEST(SettingsTest, UnusableSettingsNameTheProblem) {
  const std::string long_path(109, 'a');
  struct Case {
    std::map<std::string, std::string> variables;
    std::string text;
  };
  const Case cases[] = {
      {{{"DOCKER_HOST", "/var/run/docker.sock"}},
       "unable to parse docker host `/var/run/docker.sock`"},
      {{{"DOCKER_HOST", "unix://" + long_path}},
       "unable to use docker host `unix://" + long_path +
           "`: the socket path is longer than 108 bytes"},
      {{{"DOCKER_HOST", "ssh://me@host"}},
       "unable to use docker host `ssh://me@host`: the scheme `ssh` is not supported (use "
       "unix:// or tcp://)"},
      {{{"DOCKER_HOST", "tcp://host:99999"}},
       "unable to use docker host `tcp://host:99999`: invalid port `99999`"},
      {{{"DOCKER_HOST", "tcp://host:x"}},
       "unable to use docker host `tcp://host:x`: invalid port `x`"},
      {{{"DOCKER_HOST", "unix://"}}, "unable to use docker host `unix://`: no socket path"},
      {{{"DOCKER_API_VERSION", "1.41/../x"}},
       "unable to use DOCKER_API_VERSION `1.41/../x`: not a version number"},
  };
  for (const Case& c : cases) {
    Result<Settings> settings = parseVariables(tableLookup(c.variables));
    ASSERT_FALSE(settings.ok()) << c.text;
    EXPECT_EQ(settings.error().text(), c.text);
  }
  // Exactly 108 bytes is still a usable socket path.
  EXPECT_TRUE(
      parseVariables(tableLookup({{"DOCKER_HOST", "unix://" + std::string(108, 'a')}})).ok());
}

TEST(SettingsTest, ProxyVariablesOnlyForTcpUpperCaseFirst) {
  std::map<std::string, std::string> variables = {{"HTTP_PROXY", "http://upper:1"},
                                                  {"http_proxy", "http://lower:1"},
                                                  {"HTTPS_PROXY", ""},
                                                  {"https_proxy", "http://lower-tls:1"},
                                                  {"no_proxy", "example.com"},
                                                  {"ALL_PROXY", "socks5://socks:1080"}};
  Result<Settings> unix_settings = parseVariables(tableLookup(variables));
  ASSERT_TRUE(unix_settings.ok());
  EXPECT_TRUE(unix_settings->proxies.http_proxy.empty());
  EXPECT_TRUE(unix_settings->proxies.all_proxy.empty());

  variables["DOCKER_HOST"] = "tcp://engine:2375";
  Result<Settings> tcp = parseVariables(tableLookup(variables));
  ASSERT_TRUE(tcp.ok());
  EXPECT_EQ(tcp->proxies.http_proxy, "http://upper:1");
  EXPECT_EQ(tcp->proxies.https_proxy, "http://lower-tls:1");  // an empty upper-case one is unset
  EXPECT_EQ(tcp->proxies.no_proxy, "example.com");
  EXPECT_EQ(tcp->proxies.all_proxy, "socks5://socks:1080");
}

TEST(SettingsTest, TlsOnlyForTcpAndFromHomeWhenVerifyIsAsked) {
  int home_lookups = 0;
  auto home = [&]() -> std::optional<std::string> {
    ++home_lookups;
    return std::string("/home/alice/");
  };
  struct Case {
    std::map<std::string, std::string> variables;
    std::string cert_path;
    bool from_home;
  };
  const Case cases[] = {
      // ~ is HOME; the account's home directory only when HOME is unset or empty.
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/srv/me"}},
       "/srv/me/.docker",
       true},
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", "/"}},
       "/.docker",
       true},
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_TLS_VERIFY", "1"}}, "/home/alice/.docker", true},
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_TLS_VERIFY", "1"}, {"HOME", ""}},
       "/home/alice/.docker",
       true},
      {{{"DOCKER_HOST", "tcp://engine"},
        {"DOCKER_TLS_VERIFY", "1"},
        {"DOCKER_CERT_PATH", "/c"},
        {"HOME", "/srv/me"}},
       "/c",
       false},
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_TLS_VERIFY", "1"}, {"DOCKER_CERT_PATH", "/c"}},
       "/c",
       false},
      {{{"DOCKER_HOST", "tcp://engine"}, {"DOCKER_TLS_VERIFY", ""}}, "", false},
      {{{"DOCKER_CERT_PATH", "/c"}, {"DOCKER_TLS_VERIFY", "1"}}, "", false},
      {{{"DOCKER_HOST", "unix:///run/e.sock"}, {"DOCKER_TLS_VERIFY", "1"}}, "", false},
  };
  for (const Case& c : cases) {
    Result<Settings> settings = parseVariables(tableLookup(c.variables), home);
    ASSERT_TRUE(settings.ok()) << settings.error().text();
    EXPECT_EQ(settings->cert_path, c.cert_path);
    EXPECT_EQ(settings->cert_path_from_home, c.from_home);
    EXPECT_EQ(settings->usesTls(), !c.cert_path.empty());
    // ca.pem is required wherever DOCKER_TLS_VERIFY asked for verification.
    EXPECT_EQ(settings->tls_verify, settings->kind == EndpointKind::tcp &&
                                        c.variables.contains("DOCKER_TLS_VERIFY") &&
                                        !c.variables.at("DOCKER_TLS_VERIFY").empty());
  }
  // Only where it decides something: no HOME, an empty one, and where no
  // DOCKER_HOST leaves the choice to the client's configuration in ~/.docker.
  EXPECT_EQ(home_lookups, 3);
  // TLS asked for: the engine's TLS port.
  EXPECT_EQ(
      parseVariables(tableLookup({{"DOCKER_HOST", "tcp://e"}, {"DOCKER_TLS_VERIFY", "1"}}), home)
          ->tcp_port,
      2376);

  Result<Settings> homeless =
      parseVariables(tableLookup({{"DOCKER_HOST", "tcp://e"}, {"DOCKER_TLS_VERIFY", "1"}}),
                     [] { return std::optional<std::string>(); });
  ASSERT_FALSE(homeless.ok());
  EXPECT_EQ(homeless.error().text(),
            "unable to use TLS: DOCKER_TLS_VERIFY is set without DOCKER_CERT_PATH, HOME is not "
            "set and the caller's account has no home directory to take ~/.docker from");
}

TEST(RequestTextTest, PercentEncodesAllButUnreserved) {
  EXPECT_EQ(percentEncode("abcXYZ019-._~"), "abcXYZ019-._~");
  EXPECT_EQ(percentEncode("a/b?c=d&e f%"), "a%2Fb%3Fc%3Dd%26e%20f%25");
  EXPECT_EQ(percentEncode(std::string("\x00\xff", 2)), "%00%FF");
  EXPECT_EQ(percentEncode("{\"name\":{\"x\":true}}"), "%7B%22name%22%3A%7B%22x%22%3Atrue%7D%7D");
}

TEST(RequestTextTest, FiltersJsonByApiVersion) {
  Filters filters{{"name", {"mirevast_web"}}};
  EXPECT_EQ(filtersJson(filters, "1.41"), R"({"name":{"mirevast_web":true}})");
  EXPECT_EQ(filtersJson(filters, "1.22"), R"({"name":{"mirevast_web":true}})");
  EXPECT_EQ(filtersJson(filters, "1.21"), R"({"name":["mirevast_web"]})");
  EXPECT_EQ(filtersJson(filters, "1.9"), R"({"name":["mirevast_web"]})");
  // Names are written by the JSON writer: quotes, control bytes, HTML characters.
  Filters odd{{"name", {"a\"b\\c\n<&>"}}};
  EXPECT_EQ(filtersJson(odd, "1.41"), R"({"name":{"a\"b\\c\n\u003c\u0026\u003e":true}})");
  EXPECT_EQ(filtersJson(Filters{{"name", {std::string("\xff")}}}, "1.41"),
            R"({"name":{"\ufffd":true}})");
}

TEST(RequestTextTest, VersionOrderIsNumeric) {
  EXPECT_TRUE(apiVersionBelow("1.9", "1.22"));
  EXPECT_TRUE(apiVersionBelow("1.21", "1.22"));
  EXPECT_FALSE(apiVersionBelow("1.22", "1.22"));
  EXPECT_FALSE(apiVersionBelow("1.100", "1.22"));
  EXPECT_FALSE(apiVersionBelow("2", "1.22"));
  EXPECT_TRUE(apiVersionBelow("1", "1.22"));
}

TEST(ProxyTest, NoProxyMatching) {
  struct Case {
    std::string no_proxy;
    std::string host;
    std::uint16_t port;
    bool exempt;
  };
  const Case cases[] = {
      {"*", "anything", 1, true},
      {"example.com", "example.com", 2375, true},
      {"example.com", "engine.example.com", 2375, true},
      {"example.com", "badexample.com", 2375, false},
      {".example.com", "engine.example.com", 2375, true},
      {"*.example.com", "engine.example.com", 2375, true},
      // A leading dot (or "*.") is for the subdomains only.
      {".example.com", "example.com", 2375, false},
      {"*.example.com", "example.com", 2375, false},
      {".vm", "vm", 2375, false},
      {".vm", "a.b.vm", 2375, true},
      {"vm", "vm", 2375, true},
      {".", "vm", 2375, false},
      {"*.", "vm", 2375, false},
      {"other, Example.COM ", "engine.example.com", 2375, true},
      {"example.com:2376", "example.com", 2375, false},
      {"example.com:2375", "example.com", 2375, true},
      {"10.0.0.0/8", "10.2.3.4", 2375, true},
      {"10.0.0.0/8", "11.2.3.4", 2375, false},
      {"10.0.0.0/8", "ten.example", 2375, false},
      {"192.168.1.5", "192.168.1.5", 2375, true},
      {"192.168.1.5:80", "192.168.1.5", 2375, false},
      {"::1", "::1", 2375, true},
      {"[::1]:2375", "::1", 2375, true},
      {"fd00::/8", "fd12::3", 2375, true},
      {"", "example.com", 2375, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(noProxyExempts(c.no_proxy, c.host, c.port), c.exempt)
        << "NO_PROXY=" << c.no_proxy << " host=" << c.host << ":" << c.port;
  }
}

TEST(ProxyTest, ChoosesProxiesPerScheme) {
  ProxyVariables variables{"http://plain:3128", "user:p%40ss@tls-proxy:8443", "skip.example",
                           "socks5h://s:1"};
  auto plain = chooseHttpProxy(variables, false, "engine", 2375);
  ASSERT_TRUE(plain.ok());
  ASSERT_TRUE(plain->has_value());
  EXPECT_EQ((*plain)->hostPort(), "plain:3128");
  auto tls = chooseHttpProxy(variables, true, "engine", 2376);
  ASSERT_TRUE(tls.ok());
  ASSERT_TRUE(tls->has_value());
  EXPECT_EQ((*tls)->hostPort(), "tls-proxy:8443");
  EXPECT_EQ((*tls)->username, "user");
  EXPECT_EQ((*tls)->password, "p@ss");
  EXPECT_EQ(basicAuthorization(**tls), "Basic dXNlcjpwQHNz");
  // Loopback is never proxied, by an HTTP proxy nor by the SOCKS one.
  for (std::string host :
       {"skip.example", "localhost", "LocalHost", "127.0.0.1", "127.1.2.3", "::1"}) {
    auto none = chooseHttpProxy(variables, false, host, 2375);
    ASSERT_TRUE(none.ok());
    EXPECT_FALSE(none->has_value()) << host;
    auto no_socks = chooseSocksProxy(variables, host, 2375);
    ASSERT_TRUE(no_socks.ok());
    EXPECT_FALSE(no_socks->has_value()) << host;
  }
  auto socks = chooseSocksProxy(variables, "engine", 2375);
  ASSERT_TRUE(socks.ok());
  ASSERT_TRUE(socks->has_value());
  EXPECT_EQ((*socks)->hostPort(), "s:1");
  EXPECT_FALSE(chooseSocksProxy(variables, "skip.example", 2375)->has_value());

  ProxyVariables bad{"ftp://x", "", "", "http://not-socks:1"};
  EXPECT_EQ(chooseHttpProxy(bad, false, "engine", 1).error().text(),
            "invalid proxy address `ftp://x`: the scheme `ftp` is not supported");
  EXPECT_EQ(chooseSocksProxy(bad, "engine", 1).error().text(),
            "invalid proxy address `http://not-socks:1`: only socks5:// proxies carry connections");
}

TEST(ProxyTest, TextsShowProxyUrlsWithoutThePassword) {
  const std::pair<std::string, std::string> redactions[] = {
      {"http://alice:S3cret@proxy:99999", "http://alice:xxxxx@proxy:99999"},
      {"socks5h://alice:S3%40cret@proxy:1080/", "socks5h://alice:xxxxx@proxy:1080/"},
      {"alice:S3cret@proxy:3128", "alice:xxxxx@proxy:3128"},
      // A "/" or "@" or "://" in a password, unescaped: still all of it hidden.
      {"http://alice:S3/cr@t@proxy:1", "http://alice:xxxxx@proxy:1"},
      {"alice:S3://cret@proxy:1", "alice:xxxxx@proxy:1"},
      {"http://:S3cret@proxy", "http://:xxxxx@proxy"},
      {"http://alice@proxy:3128", "http://alice@proxy:3128"},
      {"http://proxy:3128", "http://proxy:3128"},
  };
  for (const auto& [url, shown] : redactions) EXPECT_EQ(redactProxyUrl(url), shown);

  // Every unusable proxy variable: the error names the URL, not the password.
  struct Case {
    ProxyVariables variables;
    bool tls;
    std::string text;
  };
  const Case cases[] = {
      {{"http://alice:S3cret@proxy:99999", "", "", ""},
       false,
       "invalid proxy address `http://alice:xxxxx@proxy:99999`: invalid port"},
      {{"", "http://alice:S3cret@proxy:99999", "", ""},
       true,
       "invalid proxy address `http://alice:xxxxx@proxy:99999`: invalid port"},
      {{"socks5://alice:S3cret@proxy:1", "", "", ""},
       false,
       "invalid proxy address `socks5://alice:xxxxx@proxy:1`: only http:// proxies carry "
       "requests"},
      {{"", "", "", "socks5://alice:S3cret@proxy:99999"},
       false,
       "invalid proxy address `socks5://alice:xxxxx@proxy:99999`: invalid port"},
      {{"", "", "", "http://alice:S3cret@proxy:1"},
       false,
       "invalid proxy address `http://alice:xxxxx@proxy:1`: only socks5:// proxies carry "
       "connections"},
      {{"", "", "", "socks5://alice:S3cret/x@proxy:1"},
       false,
       ""},  // usable: the password holds the "/"
      {{"", "", "", "socks5://alice:" + std::string(256, 'p') + "@proxy:1"},
       false,
       "invalid proxy address `socks5://alice:xxxxx@proxy:1`: a SOCKS5 user name or password is "
       "longer than 255 bytes"},
  };
  for (const Case& c : cases) {
    Status chosen = Status::success();
    if (auto http = chooseHttpProxy(c.variables, c.tls, "engine", 2375); !http) {
      chosen = http.error();
    } else if (auto socks = chooseSocksProxy(c.variables, "engine", 2375); !socks) {
      chosen = socks.error();
    }
    EXPECT_EQ(chosen.ok() ? "" : chosen.error().text(), c.text);
  }
  auto slash = chooseSocksProxy({"", "", "", "socks5://alice:S3cret/x@proxy:1"}, "engine", 2375);
  EXPECT_EQ((*slash)->password, "S3cret/x");
  EXPECT_EQ((*slash)->hostPort(), "proxy:1");
}

TEST(ProxyTest, Socks5Messages) {
  EXPECT_EQ(socks5Greeting(false), std::string("\x05\x01\x00", 3));
  EXPECT_EQ(socks5Greeting(true), std::string("\x05\x02\x00\x02", 4));
  EXPECT_EQ(socks5ConnectRequest("10.0.0.2", 2375),
            std::string("\x05\x01\x00\x01\x0a\x00\x00\x02\x09\x47", 10));
  EXPECT_EQ(socks5ConnectRequest("engine", 443), std::string("\x05\x01\x00\x03\x06"
                                                             "engine\x01\xbb",
                                                             13));
  EXPECT_EQ(socks5ConnectRequest("::1", 1).size(), 4u + 16u + 2u);
  ProxyAddress proxy{"socks5", "s", 1, "me", "pw"};
  EXPECT_EQ(socks5PasswordRequest(proxy), std::string("\x01\x02me\x02pw", 7));
  EXPECT_EQ(socks5ReplyText(5), "connection refused");
}

}  // namespace
}  // namespace vornex::engine
