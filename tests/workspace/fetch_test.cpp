// The fetch before each stage: jobs side by side never fail on each other's fetch, git's
// automatic maintenance stays off that road (and runs when a workspace goes), and git
// configuration the user passes in the environment is kept.

#include <algorithm>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/workspace/git.h"
#include "kep/workspace/workspace.h"
#include "support/git_fixture.h"
#include "ws_fixture.h"

namespace kep::workspace {
namespace {

using kep::testing::GitFixture;
using testing::configFor;

// Sets an environment variable for the scope of one test.
struct ScopedEnv {
  std::string name;
  ScopedEnv(std::string n, const std::string& value) : name(std::move(n)) { ::setenv(name.c_str(), value.c_str(), 1); }
  ~ScopedEnv() { ::unsetenv(name.c_str()); }
};

TEST(Fetch, JobsSideBySideNeverFailOnEachOthersFetch) {
  GitFixture g;
  auto cfg = configFor(g);
  std::string other = g.clone("other");
  // Whenever main has moved, both fetches move origin/main; two at once, one of them used to
  // fail with git's "cannot lock ref". Each round's jobs are new, so each round also adds
  // worktrees while the other job fetches: a fetch used to fail on the half-made worktree's
  // placeholder HEAD ("bad object worktrees/vel-1/HEAD").
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    g.commitFile(other, "moved.txt", std::to_string(round) + "\n", "main moves");
    g.git(other, {"push", "--quiet", "origin", "HEAD:main"});
    std::vector<Result<Workspace>> made(2, Result<Workspace>(fail(Error("not run"))));
    {
      std::vector<std::jthread> jobs;
      for (size_t i = 0; i < 2; ++i) {
        jobs.emplace_back([&, i] {
          made[i] = Ensure(Context::background(), cfg, "VEL-" + std::to_string(2 * round + i + 1), "Side by side", 1);
        });
      }
    }
    for (const auto& ws : made) EXPECT_TRUE(ws.has_value()) << ws.error().message();
  }
}

TEST(Fetch, AWaitingFetchGivesUpWhenItsJobIsStopped) {
  GitFixture g;
  auto cfg = configFor(g);
  // A fetch that hangs holds the way: the ssh command git runs for it never answers.
  std::string hang = g.dir().write("hang-ssh", "#!/bin/sh\nexec sleep 30\n", 0755);
  g.git(g.repo(), {"remote", "add", "slow", "ssh://example.invalid/x.git"});
  ScopedEnv ssh("GIT_SSH_COMMAND", hang);
  auto [hold_ctx, hold] = withCancel(Context::background());
  std::jthread holder([&, c = hold_ctx] { (void)fetchOneAtATime(c, {"-C", cfg.Repo, "fetch", "--quiet", "slow"}); });
  // Until the holder's fetch is under way, a short deadline may still find the way free.
  Result<void> waited;
  for (int i = 0; i < 100; ++i) {
    auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::milliseconds(200));
    waited = fetchOneAtATime(ctx, {"-C", cfg.Repo, "fetch", "--quiet", "origin"});
    if (!waited) break;
  }
  ASSERT_FALSE(waited) << "the second fetch never had to wait";
  EXPECT_TRUE(is(waited.error(), ErrDeadlineExceeded)) << waited.error().message();
  hold();
}

TEST(Fetch, MaintenanceIsOffTheStagesRoadAndRunsWhenTheWorkspaceGoes) {
  GitFixture g;
  auto cfg = configFor(g);
  const std::string trace = g.root() + "/git-trace.log";
  ScopedEnv traced("GIT_TRACE", trace);

  ASSERT_TRUE(Ensure(Context::background(), cfg, "VEL-4", "Keep it quick", 1));
  std::string during = fs::readFile(trace).value_or("");
  EXPECT_NE(during.find("fetch --quiet origin"), std::string::npos) << during;
  EXPECT_EQ(during.find("maintenance run"), std::string::npos) << during;
  EXPECT_EQ(during.find("gc --auto"), std::string::npos) << during;

  ASSERT_TRUE(Remove(Context::background(), cfg, "VEL-4"));
  std::string after = fs::readFile(trace).value_or("");
  EXPECT_NE(after.find("maintenance run --auto --quiet"), std::string::npos) << after;
}

TEST(FetchEnv, KeepsTheUsersGitConfigurationAndAddsItsOwn) {
  ScopedEnv count("GIT_CONFIG_COUNT", "1");
  ScopedEnv key("GIT_CONFIG_KEY_0", "http.proxy");
  ScopedEnv value("GIT_CONFIG_VALUE_0", "http://proxy.example:3128");
  auto env = fetchEnv();
  auto has = [&](const std::string& entry) { return std::find(env.begin(), env.end(), entry) != env.end(); };
  EXPECT_TRUE(has("GIT_CONFIG_KEY_0=http.proxy"));
  EXPECT_TRUE(has("GIT_CONFIG_VALUE_0=http://proxy.example:3128"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_1=maintenance.auto"));
  EXPECT_TRUE(has("GIT_CONFIG_VALUE_1=false"));
  EXPECT_TRUE(has("GIT_CONFIG_KEY_2=gc.auto"));
  EXPECT_TRUE(has("GIT_CONFIG_VALUE_2=0"));
  EXPECT_TRUE(has("GIT_CONFIG_COUNT=3"));
  EXPECT_EQ(std::count_if(env.begin(), env.end(), [](const std::string& e) { return e.starts_with("GIT_CONFIG_COUNT="); }),
            1);
}

}  // namespace
}  // namespace kep::workspace
