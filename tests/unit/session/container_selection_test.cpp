#include "src/session/container_selection.hpp"

#include <gtest/gtest.h>

namespace vornex::session {
namespace {

using engine::ContainerSummary;

TEST(PickByExactName, IgnoresSubstringMatchesAndKeepsEngineOrder) {
  const std::vector<ContainerSummary> listed = {
      {"decoy", {"/mirevast_webapp"}},
      {"other", {"/x", "/mirevast_web2"}},
      {"first", {"/alias", "/mirevast_web"}},
      {"second", {"/mirevast_web"}},
  };
  auto picked = pickByExactName(listed, "mirevast_web");
  ASSERT_TRUE(picked.has_value());
  EXPECT_EQ(picked->Id, "first");

  EXPECT_FALSE(pickByExactName({listed[0], listed[1]}, "mirevast_web").has_value());
  EXPECT_FALSE(pickByExactName({}, "mirevast_web").has_value());
  // The leading slash is part of the engine's name, not something to strip.
  EXPECT_FALSE(pickByExactName({{"bare", {"mirevast_web"}}}, "mirevast_web").has_value());
}

TEST(IsContainerNamePart, OnlyLettersDigitsUnderscoreDotAndDash) {
  for (const char* name : {"web", "Web_2.prod-x", "-", ".", "a..b", "0"}) {
    EXPECT_TRUE(isContainerNamePart(name)) << name;
  }
  // A slash would reach a linked container's alias, "/mirevast_web/db".
  for (const char* name : {"web/db", "/web", "web db", "we\"b",
                           "w\xc3\xa9"
                           "b",
                           "web\n", "a:b", "web*", "x\x7f"}) {
    EXPECT_FALSE(isContainerNamePart(name)) << name;
  }
}

}  // namespace
}  // namespace vornex::session
