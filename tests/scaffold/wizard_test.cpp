// The wizard's stack choices, driven through a prompter over a closed pipe.

#include <unistd.h>

#include <sstream>

#include <gtest/gtest.h>

#include "support/pipe_input.h"

#include "kep/cli/wizard.h"

namespace kep::cli {
namespace {

using Input = kep::testing::PipeInput;

TEST(WizardStack, ClosestPrefersTheFirstOptionWhoseFirstWordOccurs) {
  const std::vector<std::string> backends = {"Fastify (TypeScript)", "Express (TypeScript)", "NestJS", "None"};
  const std::vector<std::string> languages = {"TypeScript (Node)", "Go", "Python"};
  const std::vector<std::string> databases = {"PostgreSQL", "MySQL", "SQLite", "MongoDB", "None"};
  struct Case {
    const std::vector<std::string>* options;
    std::string current, want;
  };
  const Case cases[] = {
      {&backends, "Fastify + Hono", "Fastify (TypeScript)"},
      {&languages, "TypeScript (Node)", "TypeScript (Node)"},
      {&databases, "PostgreSQL + node-pg-migrate", "PostgreSQL"},
      {&backends, "Koa", "Koa"},  // no match: the value itself, typed as "Other"
      {&backends, "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(closest(*c.options, c.current), c.want) << c.current;
}

TEST(WizardStack, NewStackPreselectsThePresetOrTheEarlierChoice) {
  {
    Input in("");
    std::ostringstream out;
    prompt::Prompter p(in.fd, out);
    scaffold::Stack s = chooseNewStack(p, {});
    EXPECT_EQ(s.Preset, "TypeScript (the veln stack)");
    EXPECT_NE(s.Database.find("PostgreSQL"), std::string::npos);
    EXPECT_EQ(s.Notes.size(), 3u);
    EXPECT_NE(out.str().find("choose [1]: "), std::string::npos) << out.str();
  }
  {
    Input in("");
    std::ostringstream out;
    prompt::Prompter p(in.fd, out);
    scaffold::Stack earlier;
    earlier.Language = "Go";
    earlier.Preset = "custom";
    EXPECT_EQ(chooseNewStack(p, earlier), earlier);
    EXPECT_NE(out.str().find("  › 3) Keep what I chose last time"), std::string::npos) << out.str();
  }
}

TEST(WizardStack, LayerByLayerKeepsNotesAndEmptiesANonePackageManager) {
  Input in("2\n\n5\n4\n6\n3\n4\n");
  std::ostringstream out;
  prompt::Prompter p(in.fd, out);
  scaffold::Stack current;
  current.Backend = "Fastify + Hono";
  current.Notes = {"money is never a float"};
  scaffold::Stack s = chooseLayers(p, current);
  EXPECT_EQ(s.Preset, "custom");
  EXPECT_EQ(s.Language, "Go");
  EXPECT_EQ(s.Backend, "Fastify (TypeScript)");  // preselected by closest, kept with Enter
  EXPECT_EQ(s.Frontend, "None");
  EXPECT_EQ(s.Database, "MongoDB");
  EXPECT_EQ(s.Auth, "None");
  EXPECT_EQ(s.Testing, "go test");
  EXPECT_EQ(s.PackageManager, "");
  EXPECT_EQ(s.Notes, current.Notes);
}

}  // namespace
}  // namespace kep::cli
