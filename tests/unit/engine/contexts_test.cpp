// Which engine the docker client's configuration chooses: the order of
// DOCKER_HOST, DOCKER_CONTEXT and config.json's currentContext, and every
// store that cannot be used, over real files in a temporary directory.
#include "src/engine/contexts.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <vector>

#include "fake_engine.hpp"
#include "src/base/sha256.hpp"
#include "src/engine/settings.hpp"
#include "src/engine/tls.hpp"

namespace vornex::engine {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

std::string metaPath(const fs::path& config, const std::string& name) {
  return (config / "contexts/meta" / sha256Hex(name) / "meta.json").string();
}

std::string tlsPath(const fs::path& config, const std::string& name) {
  return (config / "contexts/tls" / sha256Hex(name) / "docker").string();
}

void writeContext(const fs::path& config, const std::string& name, const std::string& docker) {
  writeFile(metaPath(config, name),
            R"({"Name":")" + name + R"(","Metadata":{},"Endpoints":{"docker":)" + docker + "}}");
}

// A store with one context of each kind, usable or not, and config.json as
// the case gives it (nothing when empty).
void writeStore(const fs::path& config, const std::string& config_json) {
  if (!config_json.empty()) writeFile(config / "config.json", config_json);
  writeContext(config, "remote", R"({"Host":"tcp://remote.example:2376","SkipTLSVerify":false})");
  for (const char* file : {"ca.pem", "cert.pem", "key.pem"}) {
    writeFile(fs::path(tlsPath(config, "remote")) / file, "");
  }
  writeContext(config, "plain", R"({"Host":"tcp://plain.example"})");
  writeContext(config, "socket", R"({"Host":"unix:///run/other.sock"})");
  writeContext(config, "skip", R"({"Host":"tcp://remote.example:2376","SkipTLSVerify":true})");
  writeContext(config, "ssh", R"({"Host":"ssh://me@remote.example"})");
  writeContext(config, "badport", R"({"Host":"tcp://remote.example:x"})");
  writeContext(config, "nohost", R"({"SkipTLSVerify":false})");
  writeFile(metaPath(config, "nodocker"), R"({"Name":"nodocker","Endpoints":{}})");
  writeFile(metaPath(config, "notjson"), R"({"Name":"notjson",)");
  writeFile(metaPath(config, "renamed"), R"({"Name":"other","Endpoints":{"docker":{}}})");
  fs::create_directories(metaPath(config, "metadir"));  // meta.json is a directory
  writeContext(config, "tlsfile", R"({"Host":"tcp://remote.example:2376"})");
  writeFile(tlsPath(config, "tlsfile"), "");  // the TLS folder is a file
}

// The real files, but a read of any path that contains `denied` fails as a
// folder without the caller's permission makes it fail (not reproducible
// with modes when the tests run as root).
class DenyingFiles final : public ConfigFiles {
 public:
  explicit DenyingFiles(std::string denied) : denied_(std::move(denied)) {}
  Result<std::optional<std::string>> read(const std::string& path) const override {
    if (path.find(denied_) != std::string::npos) {
      return Error("open " + path + ": permission denied");
    }
    return systemConfigFiles().read(path);
  }
  Result<bool> isDirectory(const std::string& path) const override {
    if (path.find(denied_) != std::string::npos) {
      return Error("stat " + path + ": permission denied");
    }
    return systemConfigFiles().isDirectory(path);
  }

 private:
  std::string denied_;
};

std::string expand(std::string text, const std::string& config) {
  for (std::size_t at = text.find('@'); at != std::string::npos; at = text.find('@', at)) {
    text.replace(at, 1, config);
    at += config.size();
  }
  return text;
}

// Settings from a fresh store with config.json as given; "@" in a variable's
// value stands for the configuration folder.
Result<Settings> parseInStore(const testing::TempDir& dir,
                              const std::map<std::string, std::string>& variables,
                              const std::string& config_json, const std::string& denied = "\x01") {
  const std::string config = dir.file("docker-config");
  writeStore(config, config_json);
  std::map<std::string, std::string> table = {{"DOCKER_CONFIG", config}};
  for (const auto& [name, value] : variables) table[name] = expand(value, config);
  DenyingFiles files(denied);
  return parseSettings(
      testing::variables(table), [] { return std::nullopt; }, files);
}

TEST(ContextsTest, ChoosesTheEngineAsTheClientDoes) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    std::string config_json;  // none when empty
    std::string host;
    std::string cert_path;  // "@" for the configuration folder
    std::string context;
  };
  const std::string remote_tls = "@/contexts/tls/" + sha256Hex("remote") + "/docker";
  const std::string standard = "unix:///var/run/docker.sock";
  const Case cases[] = {
      {"DOCKER_HOST comes first",
       {{"DOCKER_HOST", "tcp://h:1"}, {"DOCKER_CONTEXT", "remote"}},
       R"({"currentContext":"socket"})",
       "tcp://h:1",
       "",
       ""},
      {"DOCKER_HOST comes first, even before a broken configuration",
       {{"DOCKER_HOST", "unix:///run/e.sock"}, {"DOCKER_CONTEXT", "missing"}},
       "not json",
       "unix:///run/e.sock",
       "",
       ""},
      {"DOCKER_CONTEXT before currentContext; the context's TLS files, not the variables'",
       {{"DOCKER_CONTEXT", "remote"},
        {"DOCKER_CERT_PATH", "/elsewhere"},
        {"DOCKER_TLS_VERIFY", "1"}},
       R"({"currentContext":"socket"})",
       "tcp://remote.example:2376",
       remote_tls,
       "remote"},
      {"currentContext",
       {},
       R"({"currentContext":"socket","auths":{}})",
       "unix:///run/other.sock",
       "",
       "socket"},
      {"an empty DOCKER_CONTEXT is unset",
       {{"DOCKER_CONTEXT", ""}},
       R"({"currentContext":"socket"})",
       "unix:///run/other.sock",
       "",
       "socket"},
      {"a context without TLS files is plain, whatever DOCKER_TLS_VERIFY says",
       {{"DOCKER_CONTEXT", "plain"}, {"DOCKER_TLS_VERIFY", "1"}},
       "",
       "tcp://plain.example",
       "",
       "plain"},
      {"DOCKER_CONTEXT=default is the usual endpoint",
       {{"DOCKER_CONTEXT", "default"}},
       R"({"currentContext":"remote"})",
       standard,
       "",
       ""},
      {"currentContext default", {}, R"({"currentContext":"default"})", standard, "", ""},
      {"an empty currentContext", {}, R"({"currentContext":""})", standard, "", ""},
      {"config.json without currentContext", {}, R"({"auths":{}})", standard, "", ""},
      {"no config.json", {}, "", standard, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    Result<Settings> settings = parseInStore(dir, c.variables, c.config_json);
    ASSERT_TRUE(settings.ok()) << settings.error().text();
    EXPECT_EQ(settings->host, c.host);
    EXPECT_EQ(settings->cert_path, expand(c.cert_path, dir.file("docker-config")));
    EXPECT_FALSE(settings->tls_verify);
    EXPECT_EQ(settings->context_name, c.context);
  }
}

TEST(ContextsTest, AnUnusableContextIsAnErrorThatNamesIt) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> variables;
    std::string config_json;
    std::vector<std::string> fragments;  // each in the text; "@" for the configuration folder
    std::string denied;                  // a path fragment whose reads fail, or ""
  };
  const Case cases[] = {
      {"DOCKER_CONTEXT names no context",
       {{"DOCKER_CONTEXT", "missing"}},
       R"({"currentContext":"socket"})",
       {"unable to use docker context `missing` (DOCKER_CONTEXT): there is no such context (no @/"
        "contexts/meta/" +
        sha256Hex("missing") + "/meta.json)"},
       ""},
      {"currentContext names no context",
       {},
       R"({"currentContext":"missing"})",
       {"unable to use docker context `missing` (the currentContext of @/config.json): there is "
        "no such context"},
       ""},
      {"config.json is not JSON",
       {},
       "{\"currentContext\":",
       {"unable to read @/config.json: not JSON: "},
       ""},
      {"config.json is no object",
       {},
       "[]",
       {"unable to read @/config.json: not a JSON object"},
       ""},
      {"currentContext is no string",
       {},
       R"({"currentContext":7})",
       {"unable to read @/config.json: currentContext is not a string"},
       ""},
      {"SkipTLSVerify is refused",
       {{"DOCKER_CONTEXT", "skip"}},
       "",
       {"unable to use docker context `skip` (DOCKER_CONTEXT): it skips the verification of the "
        "engine's certificate (SkipTLSVerify in @/contexts/meta/" +
        sha256Hex("skip") + "/meta.json), which this launcher never does"},
       ""},
      {"an ssh endpoint",
       {},
       R"({"currentContext":"ssh"})",
       {"unable to use docker context `ssh` (the currentContext of @/config.json): its endpoint in "
        "@/contexts/meta/" +
            sha256Hex("ssh") + "/meta.json: ",
        "the scheme `ssh` is not supported"},
       ""},
      {"an endpoint with a bad port",
       {{"DOCKER_CONTEXT", "badport"}},
       "",
       {"`badport` (DOCKER_CONTEXT): its endpoint in ", "invalid port `x`"},
       ""},
      {"no docker endpoint",
       {{"DOCKER_CONTEXT", "nodocker"}},
       "",
       {"`nodocker` (DOCKER_CONTEXT): it has no docker endpoint (Endpoints.docker in @/"},
       ""},
      {"a docker endpoint without Host",
       {{"DOCKER_CONTEXT", "nohost"}},
       "",
       {"`nohost` (DOCKER_CONTEXT): its docker endpoint has no Host (@/"},
       ""},
      {"meta.json is not JSON",
       {{"DOCKER_CONTEXT", "notjson"}},
       "",
       {"`notjson` (DOCKER_CONTEXT): @/contexts/meta/" + sha256Hex("notjson") +
        "/meta.json is not JSON: "},
       ""},
      {"meta.json of another name",
       {{"DOCKER_CONTEXT", "renamed"}},
       "",
       {"`renamed` (DOCKER_CONTEXT): @/", "does not describe a context of that name"},
       ""},
      {"meta.json that is a folder",
       {{"DOCKER_CONTEXT", "metadir"}},
       "",
       {"`metadir` (DOCKER_CONTEXT): open @/contexts/meta/" + sha256Hex("metadir") +
        "/meta.json: not a regular file"},
       ""},
      {"a context folder that denies the caller",
       {{"DOCKER_CONTEXT", "remote"}},
       "",
       {"`remote` (DOCKER_CONTEXT): open @/contexts/meta/" + sha256Hex("remote") +
        "/meta.json: permission denied"},
       "/contexts/meta/"},
      {"a TLS folder that denies the caller",
       {{"DOCKER_CONTEXT", "remote"}},
       "",
       {"`remote` (DOCKER_CONTEXT): stat @/contexts/tls/" + sha256Hex("remote") +
        "/docker: permission denied"},
       "/contexts/tls/"},
      {"a TLS folder that is a file",
       {{"DOCKER_CONTEXT", "tlsfile"}},
       "",
       {"`tlsfile` (DOCKER_CONTEXT): stat @/contexts/tls/", "/docker: not a directory"},
       ""},
      {"a config.json that denies the caller",
       {},
       R"({"currentContext":"socket"})",
       {"unable to read the docker client's configuration: open @/config.json: permission denied"},
       "config.json"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    testing::TempDir dir;
    Result<Settings> settings =
        parseInStore(dir, c.variables, c.config_json, c.denied.empty() ? "\x01" : c.denied);
    ASSERT_FALSE(settings.ok()) << settings->host;
    EXPECT_EQ(settings.error().kind(), ErrorKind::settings);
    for (const std::string& fragment : c.fragments) {
      std::string expected = expand(fragment, dir.file("docker-config"));
      EXPECT_NE(settings.error().text().find(expected), std::string::npos)
          << settings.error().text() << "\n  lacks: " << expected;
    }
  }
}

// The configuration folder is DOCKER_CONFIG, else ~/.docker with ~ as the
// TLS files' ~ is taken: HOME, else the account's home directory.
TEST(ContextsTest, FindsTheConfigurationWhereTheClientKeepsIt) {
  testing::TempDir dir;
  writeStore(dir.file("home/.docker"), R"({"currentContext":"socket"})");
  writeStore(dir.file("other"), R"({"currentContext":"plain"})");
  auto account_home = [&]() -> std::optional<std::string> { return dir.file("home") + "/"; };
  auto no_home = []() -> std::optional<std::string> { return std::nullopt; };
  struct Where {
    std::map<std::string, std::string> variables;
    HomeDirectoryLookup home;
    std::string host;
  };
  const Where cases[] = {
      {{{"HOME", dir.file("home")}}, no_home, "unix:///run/other.sock"},
      {{{"HOME", ""}}, account_home, "unix:///run/other.sock"},
      {{}, account_home, "unix:///run/other.sock"},
      {{{"HOME", dir.file("home")}, {"DOCKER_CONFIG", dir.file("other") + "/"}},
       no_home,
       "tcp://plain.example"},
      // No folder at all: nothing names a context.
      {{}, no_home, "unix:///var/run/docker.sock"},
  };
  for (const Where& c : cases) {
    Result<Settings> settings =
        parseSettings(testing::variables(c.variables), c.home, systemConfigFiles());
    ASSERT_TRUE(settings.ok()) << settings.error().text();
    EXPECT_EQ(settings->host, c.host);
  }
  Result<Settings> nowhere =
      parseSettings(testing::variables({{"DOCKER_CONTEXT", "socket"}}), no_home);
  ASSERT_FALSE(nowhere.ok());
  EXPECT_EQ(nowhere.error().kind(), ErrorKind::settings);
  EXPECT_EQ(nowhere.error().text(),
            "unable to use docker context `socket` (DOCKER_CONTEXT): DOCKER_CONFIG and HOME are "
            "not set and the caller's account has no home directory to find the contexts in");
}

// A context's TLS files follow DOCKER_CERT_PATH's rules, and their errors
// name the context.
TEST(ContextsTest, TlsFilesOfAContextAreNamedAsSuch) {
  testing::TempDir dir;
  const std::string config = dir.file("docker-config");
  writeStore(config, "");
  fs::remove(fs::path(tlsPath(config, "remote")) / "cert.pem");
  Result<Settings> settings =
      parseSettings(testing::variables({{"DOCKER_CONFIG", config}, {"DOCKER_CONTEXT", "remote"}}),
                    [] { return std::nullopt; });
  ASSERT_TRUE(settings.ok()) << settings.error().text();
  EXPECT_EQ(settings->tcp_port, 2376);
  auto tls = TlsClientConfig::load(settings.value());
  ASSERT_FALSE(tls.ok());
  EXPECT_EQ(tls.error().text().rfind("unable to use the TLS files of docker context `remote` in `" +
                                         tlsPath(config, "remote") + "`: ",
                                     0),
            0u)
      << tls.error().text();
  EXPECT_NE(tls.error().text().find("cert.pem"), std::string::npos) << tls.error().text();
}

}  // namespace
}  // namespace vornex::engine
