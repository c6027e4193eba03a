// The agent stand-in played against a real sandbox server, real git and a real child
// process: each ordinary stage leaves Linear and git the way the pipeline checks them.
#include <algorithm>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "kep/base/fs.h"
#include "kep/statemachine/tables.h"
#include "support/paths.h"

namespace kep::sandbox::agent::testing {
namespace {

bool hasLabel(const json& issue, const std::string& label) {
  const auto& labels = issue["labels"];
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool commentContains(const json& issue, const std::string& part) {
  for (const auto& c : issue["comments"]) {
    if (c.value("body", "").find(part) != std::string::npos) return true;
  }
  return false;
}

class StagesTest : public AgentWorld {};

TEST_F(StagesTest, OrdinaryRoadFromBacklogToPullRequest) {
  const std::string id = newIssue("Add login page", "Users need to sign in.");
  ASSERT_EQ(id, "VEL-1");

  std::string session;
  AgentRun arch = run({.stage = "architect", .identifier = id}, &session);
  ASSERT_EQ(arch.exit_code, 0) << arch.err;
  ASSERT_FALSE(arch.events.empty());
  EXPECT_EQ(arch.events.front().value("type", ""), "system");
  EXPECT_EQ(arch.events.front().value("subtype", ""), "init");
  const json res = arch.result();
  EXPECT_EQ(res.value("subtype", ""), "success");
  EXPECT_FALSE(res.value("is_error", true));
  EXPECT_EQ(res.value("session_id", ""), session);
  EXPECT_GT(res.value("total_cost_usd", 0.0), 0.0);
  EXPECT_EQ(arch.structured().value("outcome", ""), "ready");
  json is = issue(id);
  EXPECT_EQ(is["state"], "Todo");
  EXPECT_TRUE(statemachine::HasPlan(is.value("description", "")));
  EXPECT_NE(is.value("description", "").find("Users need to sign in."), std::string::npos);
  const auto tools = arch.tools();
  EXPECT_NE(std::find(tools.begin(), tools.end(), "mcp__linear-server__get_issue"), tools.end());
  EXPECT_NE(std::find(tools.begin(), tools.end(), "mcp__linear-server__update_issue"), tools.end());
  EXPECT_EQ(tools.back(), "StructuredOutput");

  AgentRun dev = run({.stage = "developer", .identifier = id});
  ASSERT_EQ(dev.exit_code, 0) << dev.err;
  EXPECT_EQ(dev.structured().value("outcome", ""), "built");
  EXPECT_EQ(issue(id)["state"], "In Review");
  const std::string wt = worktree(id);
  EXPECT_EQ(git_->git(wt, {"rev-parse", "--abbrev-ref", "HEAD"}), branchOf(id) + "\n");
  EXPECT_EQ(git_->git(wt, {"rev-list", "--count", "origin/main..HEAD"}), "1\n");
  EXPECT_EQ(git_->git(wt, {"status", "--porcelain"}), "");

  AgentRun q = run({.stage = "qa", .identifier = id});
  ASSERT_EQ(q.exit_code, 0) << q.err;
  EXPECT_EQ(q.structured().value("outcome", ""), "passed");
  is = issue(id);
  EXPECT_EQ(is["state"], "In Review");
  EXPECT_TRUE(hasLabel(is, "qa-passed"));

  AgentRun rev = run({.stage = "reviewer", .identifier = id});
  ASSERT_EQ(rev.exit_code, 0) << rev.err;
  const json out = rev.structured();
  EXPECT_EQ(out.value("outcome", ""), "clean");
  EXPECT_EQ(issue(id)["state"], "In PR");
  const json prs = pulls();
  ASSERT_EQ(prs.size(), 1u);
  EXPECT_EQ(prs[0]["head"]["ref"], branchOf(id));
  EXPECT_EQ(prs[0]["repo"], "acme/app");
  EXPECT_EQ(out.value("prUrl", ""), prs[0].value("html_url", "?"));
  // The branch reached origin with the developer's commit.
  EXPECT_EQ(git_->git(git_->origin(), {"rev-parse", branchOf(id)}), git_->git(wt, {"rev-parse", "HEAD"}));
}

TEST_F(StagesTest, ReviewerReusesTheOpenPullRequest) {
  const std::string id = newIssue("Fix footer", "", "Todo");
  ASSERT_EQ(run({.stage = "developer", .identifier = id}).exit_code, 0);
  AgentRun first = run({.stage = "reviewer", .identifier = id});
  const std::string url = first.structured().value("prUrl", "");
  ASSERT_FALSE(url.empty());
  // A later review (after a return trip) is told the URL and must not open a second one.
  control("/sandbox/issues/" + id + "/state", {{"state", "In Review"}});
  AgentRun second = run({.stage = "reviewer", .identifier = id, .pr_url = url});
  EXPECT_EQ(second.structured().value("prUrl", ""), url);
  EXPECT_EQ(pulls().size(), 1u);
}

TEST_F(StagesTest, ResultOnlyCarriesTheSchemasMembers) {
  const std::string id = newIssue("Tidy", "", "In Review");
  AgentRun q = run({.stage = "qa", .identifier = id});
  const json out = q.structured();
  ASSERT_TRUE(out.is_object());
  for (const auto& [key, value] : out.items()) {
    EXPECT_TRUE(key == "outcome" || key == "summary" || key == "questions" || key == "findings" ||
                key == "slices" || key == "prUrl")
        << key;
  }
  EXPECT_FALSE(out.value("summary", "").empty());
}

TEST_F(StagesTest, UpdateMergesMainKeepingBothSidesAndPushes) {
  const std::string id = newIssue("Shared notes [shared-file]", "", "Todo");
  ASSERT_EQ(run({.stage = "developer", .identifier = id}).exit_code, 0);
  // Meanwhile main gained a conflicting line in the same file.
  git_->commitFile(git_->repo(), "CHANGES.md", "# Changes\n\n- VEL-99: landed first\n", "VEL-99 lands");
  git_->git(git_->repo(), {"push", "-q", "origin", "main"});
  control("/sandbox/issues/" + id + "/state", {{"state", "In Progress"}});

  AgentRun res = run({.stage = "resolve", .identifier = id});
  ASSERT_EQ(res.exit_code, 0) << res.err;
  EXPECT_EQ(res.structured().value("outcome", ""), "ready");
  json is = issue(id);
  EXPECT_EQ(is["state"], "In Progress");  // the resolve stage leaves state and labels alone
  EXPECT_TRUE(commentContains(is, "**Conflict resolution**"));
  EXPECT_TRUE(commentContains(is, "CHANGES.md"));

  AgentRun upd = run({.stage = "update", .identifier = id, .reason = "conflicts"});
  ASSERT_EQ(upd.exit_code, 0) << upd.err;
  EXPECT_EQ(upd.structured().value("outcome", ""), "built");
  EXPECT_EQ(issue(id)["state"], "In Review");
  const std::string wt = worktree(id);
  const std::string merged = git_->git(wt, {"show", "HEAD:CHANGES.md"});
  EXPECT_NE(merged.find("- VEL-99: landed first"), std::string::npos) << merged;
  EXPECT_NE(merged.find("- " + id + ": Shared notes"), std::string::npos) << merged;
  EXPECT_EQ(merged.find("<<<<<<<"), std::string::npos) << merged;
  EXPECT_EQ(git_->gitStatus(wt, {"merge-base", "--is-ancestor", "origin/main", "HEAD"}), 0);
  EXPECT_EQ(git_->git(git_->origin(), {"rev-parse", branchOf(id)}), git_->git(wt, {"rev-parse", "HEAD"}));
}

TEST_F(StagesTest, ProjectPlanningCreatesSlicesInTheConfiguredTeam) {
  git_->dir().write("repo/.kep/local/kep.env", "LINEAR_TEAM_KEY=vel\n");
  const std::string prompt =
      "You are the architect stage of the agent pipeline, planning the Linear **project** \"Reports\" "
      "(http://127.0.0.1/p/1).\n\nThe owner moved it to Planned, which means: turn it into buildable slices.";
  const std::string key = "PROJ-1";
  AgentRun r = runArgs(key, argsFor({.stage = "architect", .identifier = key, .prompt = prompt},
                                    "0b7e3f1a-2c4d-4e6f-8a1b-3c5d7e9f1a2b"));
  ASSERT_EQ(r.exit_code, 0) << r.err;
  const json out = r.structured();
  ASSERT_EQ(out.value("outcome", ""), "split");
  ASSERT_EQ(out["slices"].size(), 2u);
  const json first = issue(out["slices"][0].value("issue", ""));
  EXPECT_EQ(first["team"], "VEL");
  EXPECT_EQ(first["state"], "Todo");
  EXPECT_TRUE(statemachine::HasPlan(first.value("description", "")));
  EXPECT_TRUE(commentContains(first, "Project split"));
}

// kep runs CLAUDE_BIN with no room for a subcommand; the wrapper script supplies `agent`.
TEST_F(StagesTest, WrapperScriptRunsKepSandboxAgent) {
  const std::string sandbox = std::string(kep::testing::paths::kBuildDir) + "/sandbox/kep-sandbox";
  if (!fs::exists(sandbox)) GTEST_SKIP() << "kep-sandbox is not built in " << kep::testing::paths::kBuildDir;
  const std::string id = newIssue("Wrapped", "", "In Review");
  const std::string wrapper = std::string(kep::testing::paths::kSourceDir) + "/sandbox/claude";
  AgentRun r = runArgs(id, argsFor({.stage = "qa", .identifier = id}, "1d2e3f4a-5b6c-4d7e-8f9a-0b1c2d3e4f5a"), 60,
                       wrapper, {"KEP_SANDBOX_BIN=" + sandbox});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.structured().value("outcome", ""), "passed");
  EXPECT_TRUE(hasLabel(issue(id), "qa-passed"));
}

}  // namespace
}  // namespace kep::sandbox::agent::testing
