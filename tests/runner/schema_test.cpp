#include "kep/runner/schema.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace kep::runner {
namespace {

using json = nlohmann::json;

TEST(Schema, EnumFollowsTheStageOutcomesInOrder) {
  struct Case {
    const char* stage;
    json outcomes;
  } cases[] = {
      {"architect", {"ready", "split", "needs_input"}},
      {"resolve", {"ready", "needs_input"}},
      {"developer", {"built", "plan_wrong", "needs_input"}},
      {"update", {"built", "needs_input"}},
      {"qa", {"passed", "defects", "plan_wrong", "needs_input"}},
      {"reviewer", {"clean", "changes_requested", "blocked", "needs_input"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    auto text = resultSchema(c.stage);
    ASSERT_TRUE(text) << text.error().message();
    EXPECT_EQ(text->find('\n'), std::string::npos);
    auto s = json::parse(*text);
    EXPECT_EQ(s["properties"]["outcome"], json({{"type", "string"}, {"enum", c.outcomes}}));
  }
}

TEST(Schema, Shape) {
  auto text = resultSchema("qa");
  ASSERT_TRUE(text);
  auto s = json::parse(*text);
  EXPECT_EQ(s["type"], "object");
  EXPECT_EQ(s["additionalProperties"], false);
  EXPECT_EQ(s["required"], json({"outcome", "summary"}));
  const auto& p = s["properties"];
  EXPECT_EQ(p.size(), 6u);
  EXPECT_EQ(p["summary"], json({{"type", "string"},
                                {"description", "Two or three sentences for the owner: what happened and what is next."}}));
  EXPECT_EQ(p["questions"], json({{"type", "array"},
                                  {"items", {{"type", "string"}}},
                                  {"description", "Only with needs_input: every question, each self-contained."}}));
  EXPECT_EQ(p["findings"],
            json({{"type", "array"},
                  {"items", {{"type", "string"}}},
                  {"description", "Only with defects or changes_requested: a short stable title per blocking finding."}}));
  EXPECT_EQ(p["prUrl"], json({{"type", "string"}, {"description", "Only with clean: the pull request URL."}}));
  const auto& slices = p["slices"];
  EXPECT_EQ(slices["type"], "array");
  EXPECT_EQ(slices["description"],
            "Only with split: the slice issues, in build order, each with the alias of the repo that builds it (its "
            "repo/<alias> label; empty when the brief lists no repos).");
  EXPECT_EQ(slices["items"],
            json({{"type", "object"},
                  {"additionalProperties", false},
                  {"required", {"issue", "repo"}},
                  {"properties",
                   {{"issue", {{"type", "string"}, {"description", "The issue identifier, e.g. ENG-12."}}},
                    {"repo", {{"type", "string"}, {"description", "The repo alias, e.g. api."}}}}}}));
}

TEST(Schema, UnknownStageIsAnError) {
  for (const char* stage : {"", "Architect", "../qa", "deploy"}) {
    auto text = resultSchema(stage);
    ASSERT_FALSE(text) << stage;
    EXPECT_NE(text.error().message().find("unknown stage"), std::string::npos);
  }
}

}  // namespace
}  // namespace kep::runner
