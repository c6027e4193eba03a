// One issue through the four ordinary stages, the way the pipeline drives them: a real
// worktree of a clone whose origin is a bare repository, kep's runner running the sandbox's
// agent, and after every stage the issue read back through kep's Linear client and the
// reported outcome checked against it.

#include <cstdlib>

#include "e2e_world.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/statemachine/next.h"
#include "kep/statemachine/tables.h"
#include "stage_driver.h"

namespace kep::e2e::testing {
namespace {

class Pipeline : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    addStageAgents();
    ::setenv("KEP_GITHUB_API_URL", (base_ + "/github/").c_str(), 1);
    config_ = cfg();
    linear_ = std::make_unique<linear::Client>(config_, [this](const std::string& k) { return kv(k); });
  }
  void TearDown() override {
    linear_.reset();
    ::unsetenv("KEP_GITHUB_API_URL");
    World::TearDown();
  }
  std::map<std::string, std::string> agentEnv() const {
    return {{"KEP_SANDBOX_BIN", KEP_SANDBOX_BIN},
            {"KEP_GITHUB_API_URL", base_ + "/github/"},
            {"GITHUB_REPO", "acme/app"},
            {"GITHUB_TOKEN", token_}};
  }
  config::Config config_;
  std::unique_ptr<linear::Client> linear_;
};

TEST_F(Pipeline, FourStagesEndWithAPullRequestOnOrigin) {
  const std::string id = newIssue("Add a login page");
  ASSERT_FALSE(id.empty());
  ASSERT_FALSE(control("POST", "/sandbox/issues/" + id + "/delegate", json::object()).is_null());
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::minutes(3));

  struct Want {
    const char* stage;
    const char* outcome;
    const char* state;
  };
  const Want stages[] = {
      {"architect", "ready", "Todo"},
      {"developer", "built", "In Review"},
      {"qa", "passed", "In Review"},
      {"reviewer", "clean", "In PR"},
  };
  std::string branch;
  std::string pr_url;
  for (const auto& want : stages) {
    SCOPED_TRACE(want.stage);
    // The stage the pipeline would pick for the issue as it stands.
    auto now = linear_->Issue(ctx, id);
    ASSERT_TRUE(now.has_value()) << now.error().message();
    auto step = statemachine::Next(*now, "");
    ASSERT_EQ(step.Kind, statemachine::StepRun);
    ASSERT_EQ(step.Stage, want.stage);

    auto rep = DriveStage(ctx, config_, *linear_, id, want.stage, agentEnv());
    ASSERT_TRUE(rep.Err.empty()) << rep.Err << "\nlogs in " << config_.StateDir << "/logs";
    EXPECT_EQ(rep.outcome(), want.outcome);
    EXPECT_EQ(rep.Mismatch, "") << "outcome " << rep.outcome() << " not accepted";
    EXPECT_EQ(rep.Issue.State, want.state);
    EXPECT_FALSE(rep.Run.SessionID.empty());
    branch = rep.Branch;
    if (rep.Run.Result) pr_url = rep.Run.Result->PRURL;
  }

  // The pipeline is finished with the issue: a reviewed pull request awaits a human merge.
  auto last = linear_->Issue(ctx, id);
  ASSERT_TRUE(last.has_value());
  EXPECT_EQ(statemachine::Next(*last, "").Kind, statemachine::StepInPR);
  EXPECT_TRUE(last->Has("qa-passed"));
  EXPECT_TRUE(statemachine::HasPlan(last->Description)) << last->Description;

  ASSERT_FALSE(branch.empty());
  github::Client gh(config_);
  auto pr = gh.OpenPR(ctx, branch);
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  ASSERT_TRUE(pr->has_value()) << "no open pull request for " << branch;
  EXPECT_EQ((*pr)->URL, pr_url);

  // The branch is on origin with the developer's commit on top of main.
  std::string heads;
  ASSERT_EQ(git_->gitStatus(git_->origin(), {"rev-parse", "--verify", "refs/heads/" + branch}, &heads), 0);
  std::string ahead = git_->git(git_->origin(), {"rev-list", "--count", "main.." + branch});
  EXPECT_GE(std::atoi(ahead.c_str()), 1) << ahead;
}

// An agent that reports "built" but leaves the issue In Progress is caught by the check.
TEST_F(Pipeline, AnOutcomeLinearDoesNotShowIsRefused) {
  const std::string id = newIssue("Tidy the logs [contradict]");
  ASSERT_FALSE(id.empty());
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::minutes(2));

  auto plan = DriveStage(ctx, config_, *linear_, id, "architect", agentEnv());
  ASSERT_TRUE(plan.Err.empty()) << plan.Err;
  ASSERT_TRUE(plan.accepted()) << plan.Mismatch;

  auto build = DriveStage(ctx, config_, *linear_, id, "developer", agentEnv());
  ASSERT_TRUE(build.Err.empty()) << build.Err;
  EXPECT_EQ(build.outcome(), "built");
  EXPECT_EQ(build.Issue.State, "In Progress");
  EXPECT_EQ(build.Mismatch, "expected state In Review, found In Progress");
  EXPECT_FALSE(build.accepted());
}

}  // namespace
}  // namespace kep::e2e::testing
