#include <chrono>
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

// Ensure's fetch of all of origin stands in for the check's own fetch of main only while it
// is fresh, and only for a workspace Ensure fetched for. Main moves after Ensure fetched, so
// only a new fetch can see the conflict.
TEST(ConflictsWithMain, EnsuresFetchStandsInOnlyWhileFresh) {
  using std::chrono::hours;
  using std::chrono::milliseconds;
  enum class Fetched { JustNow, TwoHoursAgo, Never };
  struct Case {
    const char* name;
    Fetched fetched;
    milliseconds fresh;
    bool conflict_seen;
  };
  const Case cases[] = {
      {"fresh fetch is not repeated", Fetched::JustNow, hours(1), false},
      {"stale fetch is repeated", Fetched::TwoHoursAgo, hours(1), true},
      {"no fetch by Ensure", Fetched::Never, hours(1), true},
      {"no window", Fetched::JustNow, milliseconds::zero(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    GitFixture g;
    auto ws = branchWorkspace(g, "VEL-52", "README.md", "# from the branch\n");
    ASSERT_TRUE(ws.FetchedAt.has_value());
    advanceMain(g, "# from main\n");
    if (c.fetched == Fetched::TwoHoursAgo) ws.FetchedAt = std::chrono::steady_clock::now() - hours(2);
    if (c.fetched == Fetched::Never) ws.FetchedAt.reset();
    EXPECT_EQ(ConflictsWithMain(Context::background(), ws, c.fresh), c.conflict_seen);
  }
}

}  // namespace
}  // namespace kep::workspace
