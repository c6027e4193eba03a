// `kep start` as a user runs it, against the sandbox and its agent stand-in: a delegated issue
// goes from Backlog to a reviewed pull request with nobody touching it, and a SIGTERM leaves
// no agent behind.

#include <cstdlib>

#include "kep/github/client.h"
#include "kep/statemachine/tables.h"
#include "kep/workspace/workspace.h"
#include "start_world.h"

namespace kep::e2e::testing {
namespace {

class Start : public StartWorld {};

TEST_F(Start, ADelegatedIssueEndsInReviewedPullRequest) {
  const std::string id = newIssue("Add a status page");
  ASSERT_TRUE(delegate(id));
  startKep();
  ASSERT_TRUE(waitStatus(id, "in_pr"));
  stopKep();  // SIGTERM, as a user's Ctrl-C

  auto j = job(id);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->History, (std::vector<std::string>{"architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  auto issue = sandboxIssue(id);
  EXPECT_EQ(issue.value("state", ""), "In PR");
  EXPECT_TRUE(statemachine::HasPlan(issue.value("description", ""))) << issue.dump();
  const auto marks = labels(id);
  EXPECT_NE(std::find(marks.begin(), marks.end(), "qa-passed"), marks.end());
  EXPECT_EQ(shell::RunningChildren(), 0u);

  // The reviewed pull request is on GitHub, its branch on origin with the developer's commit
  // on top of main.
  ::setenv("KEP_GITHUB_API_URL", (base_ + "/github/").c_str(), 1);
  auto [ctx, cancel] = withTimeout(Context::background(), std::chrono::seconds(30));
  const std::string branch = workspace::BranchName(id, "Add a status page");
  github::Client gh(config_);
  auto pr = gh.OpenPR(ctx, branch);
  ::unsetenv("KEP_GITHUB_API_URL");
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  ASSERT_TRUE(pr->has_value()) << "no open pull request for " << branch;
  const auto said = activities(id);
  EXPECT_NE(std::find_if(said.begin(), said.end(),
                         [&](const std::string& s) {
                           return s.rfind("✅ **Ready for you to merge**: " + (*pr)->URL + "\n", 0) == 0 &&
                                  s.ends_with("Stages: architect:ready → developer:built → qa:passed → reviewer:clean");
                         }),
            said.end());
  std::string ahead = git_->git(git_->origin(), {"rev-list", "--count", "main.." + branch});
  EXPECT_GE(std::atoi(ahead.c_str()), 1) << ahead;
}

}  // namespace
}  // namespace kep::e2e::testing
