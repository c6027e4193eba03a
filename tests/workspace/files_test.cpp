#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kep/workspace/workspace.h"
#include "support/temp_dir.h"

namespace kep::workspace {
namespace {

using kep::testing::TempDir;

TEST(Brief, ExpandsFromTheWorkspaceEnvironmentOnly) {
  TempDir tmp;
  config::Config cfg;
  cfg.Repo = tmp.path();
  Workspace ws;
  ws.Env = {{"PORT", "8110"}, {"KEP_BRANCH", "vel-12-x"}};
  EXPECT_EQ(Brief(cfg, ws), "") << "no brief file";

  ::setenv("OUTSIDE_BRIEF_TEST", "leak", 1);
  tmp.write(".kep/brief.md", "Serve on $PORT, branch ${KEP_BRANCH}; home=$HOME; $OUTSIDE_BRIEF_TEST.\n");
  EXPECT_EQ(Brief(cfg, ws), "Serve on 8110, branch vel-12-x; home=; .\n");
  ::unsetenv("OUTSIDE_BRIEF_TEST");
}

TEST(AllowedTools, NonEmptyNonCommentLinesInOrder) {
  TempDir tmp;
  config::Config cfg;
  cfg.Repo = tmp.path();
  EXPECT_TRUE(AllowedTools(cfg).empty());
  tmp.write(".kep/allowed-tools", "# tools for this repo\nBash(npm test:*)\n\n   \n  Bash(make:*)  \r\n  # indented comment\nWebFetch");
  EXPECT_EQ(AllowedTools(cfg), (std::vector<std::string>{"Bash(npm test:*)", "Bash(make:*)", "WebFetch"}));
  // Pasted from a web page: no-break and ideographic spaces around a pattern are not part of it.
  tmp.write(".kep/allowed-tools", "\u00a0Bash(make:*)\u00a0\n\u3000\n\u2003# comment\nWebFetch\u3000\n");
  EXPECT_EQ(AllowedTools(cfg), (std::vector<std::string>{"Bash(make:*)", "WebFetch"}));
}

}  // namespace
}  // namespace kep::workspace
