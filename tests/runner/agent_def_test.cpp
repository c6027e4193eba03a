#include "kep/runner/agent_def.h"

#include <sys/stat.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"

namespace kep::runner {
namespace {

using json = nlohmann::json;

json definitionOf(const AgentDefinition& def) {
  auto all = json::parse(def.JSON);
  EXPECT_EQ(all.size(), 1u);
  EXPECT_TRUE(all.contains(def.Name));
  return all[def.Name];
}

TEST(AgentDefinition, BuildsTheInlineDefinition) {
  auto def = parseAgentDefinition("architect",
                                  "---\n"
                                  "name: architect\n"
                                  "description: Plans the work\n"
                                  "tools: Read, Grep, , Bash\n"
                                  "model: opus\n"
                                  "---\n"
                                  "\n  You plan.\nLine two.\n\n");
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->Name, "kep-architect");
  // One compact line: it travels as a single argument.
  EXPECT_EQ(def->JSON.find('\n'), std::string::npos);
  auto d = definitionOf(*def);
  EXPECT_EQ(d["description"], "Plans the work");
  EXPECT_EQ(d["prompt"], "You plan.\nLine two.");
  EXPECT_EQ(d["tools"], json({"Read", "Grep", "Bash", "StructuredOutput"}));
  EXPECT_EQ(d["model"], "opus");
}

TEST(AgentDefinition, OptionalFields) {
  struct Case {
    const char* name;
    std::string text;
    std::string description;
    bool has_tools;
    json tools;
    bool has_model;
  } cases[] = {
      {"no fields", "---\nname: qa\n---\nbody", "qa", false, {}, false},
      {"blank values", "---\ndescription:   \ntools:\nmodel: \t\n---\nbody", "qa", false, {}, false},
      // The value never runs into the following line.
      {"empty description then text", "---\ndescription:\nSomething else\n---\nbody", "qa", false, {}, false},
      {"first matching line wins", "---\ntools: Read\ntools: Write\n---\nb", "qa", true, {"Read", "StructuredOutput"},
       false},
      // Case-sensitive, no blank before the colon, must start the line.
      {"near misses", "---\nTools: Read\ntools : Write\n tools: Edit\nmytools: X\n---\nb", "qa", false, {}, false},
      {"only commas", "---\ntools: , ,\n---\nb", "qa", true, {"StructuredOutput"}, false},
      {"carriage returns trimmed", "---\ndescription: Checks\r\ntools: Read ,Glob\r\n---\nb", "Checks", true,
       {"Read", "Glob", "StructuredOutput"}, false},
      {"empty frontmatter", "---\n\n---\nbody", "qa", false, {}, false},
      {"colon in value", "---\ndescription: a: b\n---\nb", "a: b", false, {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto def = parseAgentDefinition("qa", c.text);
    ASSERT_TRUE(def) << def.error().message();
    auto d = definitionOf(*def);
    EXPECT_EQ(d["description"], c.description);
    EXPECT_EQ(d.contains("tools"), c.has_tools);
    if (c.has_tools) {
      EXPECT_EQ(d["tools"], c.tools);
    }
    EXPECT_EQ(d.contains("model"), c.has_model);
  }
}

TEST(AgentDefinition, TextsWithoutFrontmatter) {
  const std::string cases[] = {
      "",
      "just a prompt",
      "\n---\ndescription: x\n---\nbody",          // blank line first
      "---\r\ndescription: x\r\n---\r\nbody",      // CRLF lines
      "---\n---\nbody",                            // nothing between the two lines
      "---\ndescription: x\n---",                  // closing line is last, no line feed
      "----\ndescription: x\n---\nbody",           // not exactly three hyphens
      " ---\ndescription: x\n---\nbody",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto def = parseAgentDefinition("developer", text);
    ASSERT_FALSE(def);
    EXPECT_EQ(def.error().message(), ".claude/agents/developer.md has no frontmatter");
  }
}

TEST(AgentDefinition, BodyRunsToTheEndAndKeepsLaterSeparators) {
  auto def = parseAgentDefinition("qa", "---\ndescription: d\n---\nfirst\n---\nsecond\n");
  ASSERT_TRUE(def);
  EXPECT_EQ(definitionOf(*def)["prompt"], "first\n---\nsecond");
}

TEST(AgentDefinition, InvalidUTF8IsReplacedNotFatal) {
  auto def = parseAgentDefinition("qa", "---\ndescription: caf\xe9\n---\nbad \xff byte");
  ASSERT_TRUE(def) << def.error().message();
  auto d = definitionOf(*def);
  EXPECT_EQ(d["description"], "caf\xEF\xBF\xBD");
  EXPECT_EQ(d["prompt"], "bad \xEF\xBF\xBD byte");
}

TEST(AgentDefinition, LoadsFromTheAgentsFolder) {
  testing::TempDir tmp;
  tmp.write(".claude/agents/reviewer.md", "---\ndescription: Reviews\n---\nReview it.\n");
  auto def = loadAgentDefinition(tmp.path(), "reviewer");
  ASSERT_TRUE(def) << def.error().message();
  EXPECT_EQ(def->Name, "kep-reviewer");
  EXPECT_EQ(definitionOf(*def)["prompt"], "Review it.");
}

TEST(AgentDefinition, ReadErrorsComeBackUnchanged) {
  testing::TempDir tmp;
  auto def = loadAgentDefinition(tmp.path(), "qa");
  ASSERT_FALSE(def);
  EXPECT_NE(def.error().message().find(tmp.path() + "/.claude/agents/qa.md"), std::string::npos)
      << def.error().message();
}

TEST(AgentDefinition, AFifoInPlaceOfTheFileIsRefusedWithoutBlocking) {
  testing::TempDir tmp;
  tmp.write(".claude/agents/keep", "");
  std::string path = tmp / ".claude/agents/qa.md";
  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto def = loadAgentDefinition(tmp.path(), "qa");
  ASSERT_FALSE(def);
  EXPECT_NE(def.error().message().find("not a regular file"), std::string::npos) << def.error().message();
}

}  // namespace
}  // namespace kep::runner
