#include <string>

#include <gtest/gtest.h>

#include "kep/base/text.h"
#include "kep/workspace/workspace.h"
#include "support/git_fixture.h"
#include "ws_fixture.h"

namespace kep::workspace {
namespace {

using kep::testing::GitFixture;
using testing::configFor;

// A workspace on its own branch with one commit writing `file`.
Workspace branchWorkspace(const GitFixture& g, const std::string& id, const std::string& file,
                          const std::string& content) {
  auto cfg = configFor(g);
  g.git(g.repo(), {"branch", text::lower(id) + "-work", "main"});
  auto ws = Ensure(Context::background(), cfg, id, "work", 0);
  EXPECT_TRUE(ws) << ws.error().message();
  g.commitFile(ws->Dir, file, content, "branch change");
  return *ws;
}

// Pushes a change of README.md to origin's main from another clone.
void advanceMain(const GitFixture& g, const std::string& readme) {
  static int n = 0;
  std::string other = g.clone("main-mover-" + std::to_string(++n));
  g.commitFile(other, "README.md", readme, "main change");
  g.git(other, {"push", "--quiet", "origin", "main"});
}

TEST(CommitsAhead, CountsCommitsMissingFromOriginMain) {
  GitFixture g;
  auto cfg = configFor(g);
  auto fresh = Ensure(Context::background(), cfg, "VEL-40", "fresh", 0);
  ASSERT_TRUE(fresh);
  EXPECT_EQ(CommitsAhead(Context::background(), *fresh), 0);

  auto ws = branchWorkspace(g, "VEL-41", "README.md", "# changed\n");
  g.commitFile(ws.Dir, "more.txt", "more\n", "second");
  EXPECT_EQ(CommitsAhead(Context::background(), ws), 2);

  Workspace gone;
  gone.Dir = g.root() + "/no-such-worktree";
  EXPECT_EQ(CommitsAhead(Context::background(), gone), 0);
}

TEST(ConflictsWithMain, OnlyARealConflictCounts) {
  GitFixture g;
  auto conflicting = branchWorkspace(g, "VEL-50", "README.md", "# from the branch\n");
  auto clean = branchWorkspace(g, "VEL-51", "other.txt", "separate\n");
  // main rewrites the line the first branch rewrote; the second branch touched another file.
  advanceMain(g, "# from main\n");

  EXPECT_TRUE(ConflictsWithMain(Context::background(), conflicting));
  EXPECT_FALSE(ConflictsWithMain(Context::background(), clean));

  // When main cannot be fetched, no conflict is reported.
  g.git(g.repo(), {"remote", "set-url", "origin", g.root() + "/missing.git"});
  EXPECT_FALSE(ConflictsWithMain(Context::background(), conflicting));
}

}  // namespace
}  // namespace kep::workspace
