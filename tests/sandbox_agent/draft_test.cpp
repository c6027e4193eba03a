// The agent stand-in's draft road: `kep init`'s own Infer, run against the stand-in as the
// `claude` program, gets a draft of the repository it can merge, end to end.
#include <gtest/gtest.h>

#include "kep/base/context.h"
#include "kep/scaffold/detect.h"
#include "kep/scaffold/infer.h"
#include "kep/shell/shell.h"
#include "sandbox/agent/draft.h"
#include "support/paths.h"
#include "support/temp_dir.h"

namespace kep::sandbox::agent::testing {
namespace {

TEST(Draft, TheWizardsDraftCallGetsAPlausibleDraft) {
  kep::testing::TempDir repo;
  repo.write("README.md",
             "# Ledger\n\n[![ci](https://example.invalid/badge.svg)](https://example.invalid)\n\n"
             "Ledger keeps a small team's shared expenses. It is for flatmates and clubs. It settles debts weekly. "
             "It never moves money.\n\n"
             "## Features\n\n- Split a bill between members\n- Weekly settlement summary\n\n"
             "## Out of scope\n\n- Payments\n\n## Install\n\nRun npm ci.\n");
  repo.write("CONTRIBUTING.md", "# Contributing\n\n- Keep functions small\n- Test every money path\n");
  repo.write("package.json", R"({"name": "ledger", "scripts": {"test": "vitest run", "dev": "vite"},
                                 "devDependencies": {"vitest": "1", "typescript": "5"}})");
  const scaffold::Detection scan = scaffold::Detect(repo.path());
  scaffold::InferOptions opts;
  opts.program = kep::testing::paths::kAgentClaude;
  auto draft = scaffold::Infer(Context::background(), repo.path(), scan, opts);
  ASSERT_TRUE(draft) << draft.error().message();
  EXPECT_EQ(draft->Name, "Ledger");
  EXPECT_EQ(draft->Description,
            "Ledger keeps a small team's shared expenses. It is for flatmates and clubs. It settles debts weekly.");
  EXPECT_EQ(draft->InScope, (std::vector<std::string>{"Split a bill between members", "Weekly settlement summary"}));
  EXPECT_EQ(draft->OutOfScope, (std::vector<std::string>{"Payments"}));
  EXPECT_EQ(draft->Conventions, (std::vector<std::string>{"Keep functions small", "Test every money path"}));
  EXPECT_EQ(draft->Stack.Language, scan.Stack.Language);
  EXPECT_EQ(draft->CheckCmd, scan.CheckCmd);
  EXPECT_EQ(draft->RunCmds, scan.RunCmds);

  // What the wizard does with it: the scan's answers stay, the draft fills what it lacks.
  scaffold::Answers merged = scaffold::merge(*draft, {}, scan);
  EXPECT_EQ(merged.Name, "Ledger");
  EXPECT_EQ(merged.InScope, draft->InScope);
}

// The draft call is held to the same strictness as a stage: what the wizard does not send is
// refused before anything is written.
TEST(Draft, ArgumentsTheWizardDoesNotSendAreRefused) {
  const std::vector<std::string> good = {"-p", "read it", "--model", "haiku", "--output-format", "json",
                                         "--json-schema", "{}", "--tools", "Read,Glob,Grep", "--allowedTools",
                                         "Read", "Glob", "Grep", "--permission-mode", "auto",
                                         "--permission-prompts", "none", "--strict-mcp-config",
                                         "--no-session-persistence"};
  ASSERT_TRUE(isDraftCall(good));
  auto parsed = parseDraftArgs(good);
  ASSERT_TRUE(parsed) << parsed.error().message();
  EXPECT_EQ(parsed->model, "haiku");
  EXPECT_EQ(parsed->allowed_tools, (std::vector<std::string>{"Read", "Glob", "Grep"}));

  struct Case {
    std::vector<std::string> extra;
    std::string message;
  } cases[] = {
      {{"--agent", "kep-qa"}, "unknown option '--agent'"},
      {{"--model", "opus"}, "option --model given twice"},
      {{"stray"}, "unexpected argument \"stray\""},
  };
  for (const auto& c : cases) {
    auto args = good;
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto r = parseDraftArgs(args);
    ASSERT_FALSE(r) << c.message;
    EXPECT_EQ(r.error().message(), c.message);
  }
  EXPECT_EQ(parseDraftArgs({"--output-format", "json", "-p"}).error().message(), "option -p needs a value");
  EXPECT_EQ(parseDraftArgs({"-p", "x", "--output-format", "json", "--allowedTools", "--strict-mcp-config"})
                .error()
                .message(),
            "option --allowedTools needs at least one pattern");
  shell::Options opts;
  opts.allow_exit = true;
  auto refused = shell::Run(Context::background(), kep::testing::paths::kAgentClaude,
                            {"-p", "x", "--output-format", "json", "--json-schema", "{}", "--resume", "abc"}, opts);
  EXPECT_EQ(refused.exit_code, 2);
  EXPECT_EQ(refused.out, "");
  EXPECT_EQ(refused.err, "error: unknown option '--resume'\n");

  auto version = shell::Run(Context::background(), kep::testing::paths::kAgentClaude, {"--version"}, opts);
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, "2.0.0 (kep-sandbox agent stand-in)\n");
}

}  // namespace
}  // namespace kep::sandbox::agent::testing
