#include "src/opts/exec_config.hpp"

#include <gtest/gtest.h>
#include "src/opts/run_container_config.hpp"
#include "support/environment.hpp"

namespace vornex::opts {
namespace {

using Texts = std::vector<std::string>;

const auto table = test_support::tableEnvironment;

TEST(CommandFromArguments, DefaultsOnlyForNoneOrOneEmptyArgument) {
  struct Case {
    Texts arguments, expected;
  };
  const Case cases[] = {
      {{}, {"/bin/bash"}},
      {{""}, {"/bin/bash"}},
      {{"", ""}, {"", ""}},
      {{"ls -l"}, {"ls -l"}},
      {{"sh", "-c", "echo $HOME; exit 3"}, {"sh", "-c", "echo $HOME; exit 3"}},
  };
  for (const auto& c : cases) EXPECT_EQ(commandFromArguments(c.arguments), c.expected);
}

TEST(GetWorkDir, DefaultsToRootWhenUnsetOrEmpty) {
  EXPECT_EQ(getWorkDir(table({})), "/");
  EXPECT_EQ(getWorkDir(table({{"MV_WORKDIR", ""}})), "/");
  EXPECT_EQ(getWorkDir(table({{"MV_WORKDIR", "/does/not/exist"}})), "/does/not/exist");
}

TEST(ExecConfigJson, KeysInOrderWithNullEnvAndHtmlSafeStrings) {
  ExecConfig config;
  config.User = "1000:1000";
  config.Tty = true;
  // A string moved in rather than a literal assigned: at -O3 GCC 12 inlines
  // the assignment of "/" into a memcpy that it falsely reports as
  // overlapping (-Wrestrict), which fails a Release build.
  config.WorkingDir = std::string("/");
  config.Cmd = {"/bin/bash"};
  EXPECT_EQ(toJson(config),
            R"({"User":"1000:1000","Privileged":false,"Tty":true,"AttachStdin":true,)"
            R"("AttachStderr":true,"AttachStdout":true,"Detach":false,"DetachKeys":"",)"
            R"("Env":null,"WorkingDir":"/","Cmd":["/bin/bash"]})");

  config.Tty = false;
  config.WorkingDir = "/a<b>&c";
  config.Cmd = {"echo", "\"q\"\n\x01", "\xff"};
  std::string json = toJson(config);
  EXPECT_NE(json.find(R"("Tty":false)"), std::string::npos);
  EXPECT_NE(json.find(R"("WorkingDir":"/a\u003cb\u003e\u0026c")"), std::string::npos);
  EXPECT_NE(json.find(R"("Cmd":["echo","\"q\"\n\u0001","\ufffd"])"), std::string::npos);
}

TEST(ExecConfigJson, CreationBodyIsTheLoggedObjectWithTheConsoleSizeLast) {
  ExecConfig config;
  config.User = "1:2";
  config.Tty = true;
  config.WorkingDir = std::string("/");  // see above: a literal trips -Wrestrict at -O3
  config.Cmd = {"stty", "size"};
  std::string logged = toJson(config);
  std::string body = toJson(config, 40, 120);
  ASSERT_EQ(body.substr(0, logged.size() - 1), logged.substr(0, logged.size() - 1));
  EXPECT_EQ(body.substr(logged.size() - 1), R"(,"ConsoleSize":[40,120]})");
  EXPECT_EQ(logged.find("ConsoleSize"), std::string::npos);
}

TEST(UserOfAccount, UsesTheAccountsPrimaryGroup) {
  auto root = userOfAccount("root");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root.value(), "0:0");
  auto missing = userOfAccount("no-such-account-here");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().text(), "user: unknown user no-such-account-here");
}

TEST(RunContainerConfig, FullNameJoinsNamespaceAndName) {
  auto config = getRunContainerConfig(table({{"MV_CONTAINERNAME", "web"}}));
  ASSERT_TRUE(config.ok());
  EXPECT_EQ(config->container_namespace, "mirevast");
  EXPECT_EQ(config->fullName(), "mirevast_web");
  for (const auto& unnamed : {table({{"MV_CONTAINERNAME", ""}}), table({})}) {
    auto missing = getRunContainerConfig(unnamed);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().text(), "Container name is required");
  }
}

}  // namespace
}  // namespace vornex::opts
