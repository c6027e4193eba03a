// The issue pipeline driven in-process against the sandbox: real worktrees of a clone with a
// bare origin, the sandbox's agent stand-in as the agent command, a real state file.

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <unistd.h>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "kep/shell/shell.h"
#include "kep/workspace/workspace.h"
#include "support/log_capture.h"
#include "world.h"
#include "support/notices.h"

namespace kep::orchestrator::testing {
namespace {

using Strings = std::vector<std::string>;

bool has(const Strings& list, const std::string& item) {
  return std::find(list.begin(), list.end(), item) != list.end();
}
bool anyStartsWith(const Strings& list, const std::string& prefix) {
  return std::any_of(list.begin(), list.end(), [&](const std::string& s) { return text::startsWith(s, prefix); });
}

class Pipeline : public World {
 protected:
  // The brief a stage of this issue must get, built from what the pipeline should know.
  std::string expectedBrief(const std::string& stage, const std::string& id, const std::string& title,
                            const std::string& reason, const std::string& problem = "",
                            const std::string& answer = "", const std::string& pr = "") {
    brief::Input in;
    in.Identifier = id;
    in.Title = title;
    in.Worktree = cfg_.WorktreesDir + "/" + text::lower(id);
    in.Branch = workspace::BranchName(id, title);
    in.Reason = reason;
    in.Problem = problem;
    in.OwnerAnswer = answer;
    in.PRURL = pr;
    return brief::For(stage, in);
  }
  // A result as an agent would return it, without the agent.
  static runner::Run result(const std::string& outcome, const std::string& summary, Strings findings = {}) {
    runner::Result r;
    r.Outcome = outcome;
    r.Summary = summary;
    r.Findings = std::move(findings);
    return runner::Run{.Result = r, .SessionID = "00000000-0000-4000-8000-000000000001", .CostUSD = 0.01, .Err = ""};
  }
};

TEST_F(Pipeline, OrdinaryRoadEndsInReviewedPullRequest) {
  const std::string title = "Add a login page";
  const std::string id = newIssue(title);
  const int64_t job_id = delegate(id);
  kep::testing::LogCapture logs;

  ASSERT_TRUE(runJob(job_id).has_value());

  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kInPR);
  EXPECT_EQ(j.History, (Strings{"architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  EXPECT_EQ(j.Returns, 0);
  EXPECT_EQ(j.Override, "");
  EXPECT_EQ(sandboxIssue(id)["state"], "In PR");

  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 4u);
  const Strings stages = {"architect", "developer", "qa", "reviewer"};
  for (std::size_t i = 0; i < reqs.size(); ++i) {
    SCOPED_TRACE(stages[i]);
    EXPECT_EQ(reqs[i].Stage, stages[i]);
    EXPECT_EQ(reqs[i].Prompt, expectedBrief(stages[i], id, title, "first"));
    EXPECT_EQ(reqs[i].Resume, "");
    EXPECT_EQ(reqs[i].Dir, cfg_.WorktreesDir + "/vel-1");
    EXPECT_EQ(reqs[i].Token, token_);
    const std::string prefix = "vel-1-" + stages[i] + "-";
    ASSERT_TRUE(text::startsWith(reqs[i].RunName, prefix)) << reqs[i].RunName;
    EXPECT_TRUE(text::parseInt(reqs[i].RunName.substr(prefix.size())).has_value()) << reqs[i].RunName;
  }

  // The agent session tells the story; the last word carries the pull request and history.
  Strings acts = activities(id);
  for (const auto& s : stages) EXPECT_TRUE(has(acts, "Starting **" + s + "**.")) << s;
  EXPECT_TRUE(anyStartsWith(acts, "**architect** → ready. "));
  auto pulls = control("GET", "/sandbox/pulls")["pulls"];
  ASSERT_EQ(pulls.size(), 1u) << pulls.dump();
  const std::string url = pulls[0].value("html_url", "");
  ASSERT_FALSE(url.empty()) << pulls.dump();
  bool ready = false;
  for (const auto& a : acts) {
    if (!text::startsWith(a, "✅ **Ready for you to merge**: " + url + "\n")) continue;
    ready = true;
    EXPECT_TRUE(text::endsWith(a, "\nStages: architect:ready → developer:built → qa:passed → reviewer:clean")) << a;
  }
  EXPECT_TRUE(ready) << "no ready-to-merge notice among " << acts.size() << " activities";

  // What the runs cost is kept per job and logged with each outcome.
  double cost = std::strtod(store_->Get(fmt::format("job.{}.cost", job_id)).c_str(), nullptr);
  EXPECT_GT(cost, 0.0);
  EXPECT_TRUE(logs.contains("[orchestrator] VEL-1: reviewer → clean ($"));
}

// Where the issue stands decides without running an agent.
TEST_F(Pipeline, RestingStatesEndTheRunWithoutAnAgent) {
  struct Case {
    const char* state;
    Strings labels;
    std::string override_stage;
    std::string status;
    std::string note;
  };
  const std::vector<Case> cases = {
      {"In PR", {}, "", "in_pr", ""},
      {"Done", {}, "", "done", ""},
      {"In Progress", {"needs-input"}, "developer", "waiting_input", ""},
      {"Canceled", {}, "", "stopped", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state);
    const std::string id = newIssue(std::string("Resting in ") + c.state, c.state);
    if (!c.labels.empty()) control("POST", "/sandbox/issues/" + id + "/labels", {{"add", c.labels}});
    const int64_t job_id = queue(id);
    store_->Update(job_id, {.Override = c.override_stage});
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, c.status);
    EXPECT_TRUE(j.History.empty());
    if (c.status == "stopped") {
      EXPECT_FALSE(j.Note.empty());
      // No agent session: the owner hears it in a comment.
      Strings cs = comments(id);
      EXPECT_TRUE(anyStartsWith(cs, "Stopped: " + j.Note + ".")) << (cs.empty() ? "" : cs.back());
    }
  }
  EXPECT_TRUE(requests().empty());
}

TEST_F(Pipeline, DoneRemovesTheWorkspaceAndReleasesTheLease) {
  const std::string id = newIssue("Finish the thing");
  auto lease = relay_->Claim(Context::background(), id);
  ASSERT_TRUE(lease.has_value() && lease->Granted);
  auto ws = workspace::Ensure(Context::background(), cfg_, id, "Finish the thing", 0);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  control("POST", "/sandbox/issues/" + id + "/state", {{"state", "Done"}});
  const int64_t job_id = queue(id);
  ASSERT_TRUE(runJob(job_id).has_value());
  EXPECT_EQ(job(job_id).Status, store::kDone);
  EXPECT_FALSE(std::filesystem::exists(ws->Dir));
  auto leases = control("GET", "/sandbox/leases");
  EXPECT_EQ(leases.dump().find(id), std::string::npos) << leases.dump();
}

TEST_F(Pipeline, QADefectsGoBackToTheDeveloperOnce) {
  const std::string title = "Count the words [qa-defects-once]";
  const std::string id = newIssue(title);
  const int64_t job_id = delegate(id);
  ASSERT_TRUE(runJob(job_id).has_value());

  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kInPR);
  EXPECT_EQ(j.History, (Strings{"architect:ready", "developer:built", "qa:defects", "developer:built", "qa:passed",
                                "reviewer:clean"}));
  EXPECT_EQ(j.Returns, 1);
  EXPECT_FALSE(j.LastFindings.empty());
  auto reqs = requests();
  ASSERT_EQ(reqs.size(), 6u);
  EXPECT_EQ(reqs[3].Prompt, expectedBrief("developer", id, title, "qa_defects"));
  EXPECT_TRUE(text::contains(reqs[3].Prompt, "QA found defects"));
  EXPECT_EQ(reqs[4].Prompt, expectedBrief("qa", id, title, "first"));
  EXPECT_TRUE(has(activities(id), "Starting **developer** (qa defects)."));
}

// Findings are compared sorted, across stages; the repeat test comes before the limit.
TEST_F(Pipeline, ReturnsEndInFailureOnRepeatOrPastTheLimit) {
  struct Case {
    const char* name;
    int max_returns;
    std::vector<Strings> findings;  // what each QA run reports
    std::string failure;
    Strings history_tail;
  };
  const std::vector<Case> cases = {
      {"repeat", 3, {{"b", "a"}, {"a", "b"}}, "the same findings came back twice: a | b", {"qa:defects"}},
      {"limit", 1, {{"x"}, {"y"}}, "1 returns to the developer and it still isn't passing", {"qa:defects"}},
      {"repeat wins over limit", 1, {{"z"}, {"z"}}, "the same findings came back twice: z", {"qa:defects"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    cfg_.MaxReturns = c.max_returns;
    const std::string id = newIssue(std::string("Return road ") + c.name);
    const int64_t job_id = queue(id);
    auto qa_runs = std::make_shared<std::size_t>(0);
    script([&, qa_runs](const Context&, const runner::Request& req) -> std::optional<runner::Run> {
      if (req.Stage != "qa") return std::nullopt;
      const auto& f = c.findings[std::min(*qa_runs, c.findings.size() - 1)];
      ++*qa_runs;
      return result("defects", "it breaks", f);
    });
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kFailed);
    EXPECT_EQ(j.Note, c.failure);
    EXPECT_EQ(j.Returns, 1);
    EXPECT_EQ(*qa_runs, 2u);
    EXPECT_TRUE(has(comments(id), kep::testing::FailureNotice(id, c.failure)));
  }
}

TEST_F(Pipeline, StoredFindingsAreSortedAndJoined) {
  const std::string id = newIssue("Sorted findings");
  const int64_t job_id = queue(id);
  cfg_.MaxReturns = 1;
  int qa_runs = 0;
  script([&](const Context&, const runner::Request& req) -> std::optional<runner::Run> {
    if (req.Stage != "qa") return std::nullopt;
    if (++qa_runs == 1) return result("defects", "two problems", {"b: second", "a: first", "B upper"});
    return std::nullopt;
  });
  ASSERT_TRUE(runJob(job_id).has_value());
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kInPR);
  EXPECT_EQ(j.LastFindings, "B upper | a: first | b: second");
  EXPECT_EQ(j.Returns, 1);
}

TEST_F(Pipeline, AMismatchIsRetriedOnceThenFails) {
  {
    SCOPED_TRACE("once");
    const std::string title = "Mend on retry [contradict-once]";
    const std::string id = newIssue(title);
    const int64_t job_id = queue(id);
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kInPR);
    EXPECT_EQ(j.History, (Strings{"architect:ready", "developer:built", "developer:built", "qa:passed",
                                  "reviewer:clean"}));
    auto reqs = requests();
    ASSERT_GE(reqs.size(), 3u);
    EXPECT_EQ(reqs[2].Prompt,
              expectedBrief("developer", id, title, "retry", "expected state In Review, found In Progress"));
  }
  {
    SCOPED_TRACE("always");
    const std::string id = newIssue("Never mends [contradict]");
    const int64_t job_id = queue(id);
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kFailed);
    EXPECT_EQ(j.Note, "developer reported \"built\" but expected state In Review, found In Progress");
    EXPECT_EQ(j.History, (Strings{"architect:ready", "developer:built", "developer:built"}));
  }
}

TEST_F(Pipeline, ARunWithoutResultIsRetriedOnce) {
  {
    SCOPED_TRACE("then a result");
    const std::string title = "Quiet once";
    const std::string id = newIssue(title);
    const int64_t job_id = queue(id);
    bool failed_once = false;
    script([&](const Context&, const runner::Request& req) -> std::optional<runner::Run> {
      if (req.Stage != "architect" || failed_once) return std::nullopt;
      failed_once = true;
      return runner::Run{.Result = std::nullopt, .SessionID = "", .CostUSD = 0, .Err = "the agent exited with status 1"};
    });
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kInPR);
    EXPECT_EQ(j.History.front(), "architect:error");
    auto reqs = requests();
    ASSERT_GE(reqs.size(), 2u);
    EXPECT_EQ(reqs[1].Prompt,
              expectedBrief("architect", id, title, "retry",
                            "the previous run ended without a structured result (the agent exited with status 1)"));
    script(nullptr);
  }
  {
    SCOPED_TRACE("twice, from the agent stand-in");
    const std::string id = newIssue("Silent [no-result-ever]");
    const int64_t job_id = queue(id);
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kFailed);
    EXPECT_TRUE(text::startsWith(j.Note, "architect produced no result twice: ")) << j.Note;
    EXPECT_GT(j.Note.size(), std::string("architect produced no result twice: ").size());
    EXPECT_EQ(j.History, (Strings{"architect:error", "architect:error"}));
  }
}

TEST_F(Pipeline, NoResultThenAMismatchFailsWithTheMismatch) {
  const std::string id = newIssue("Two kinds of trouble [contradict:architect]");
  const int64_t job_id = queue(id);
  bool failed_once = false;
  script([&](const Context&, const runner::Request&) -> std::optional<runner::Run> {
    if (failed_once) return std::nullopt;
    failed_once = true;
    return runner::Run{.Result = std::nullopt, .SessionID = "", .CostUSD = 0, .Err = "killed"};
  });
  ASSERT_TRUE(runJob(job_id).has_value());
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kFailed);
  EXPECT_EQ(j.Note, "architect reported \"ready\" but expected state Todo, found Backlog");
}

TEST_F(Pipeline, ADeveloperWaitsForOpenBlockersAndSaysSoOnce) {
  const std::string blocker = newIssue("Lay the ground", "In Progress");
  const std::string title = "Build on it";
  const std::string id = newIssue(title, "Todo");
  control("POST", "/sandbox/relations", {{"blocker", blocker}, {"blocked", id}});
  const int64_t job_id = delegate(id);
  script([&](const Context&, const runner::Request& req) -> std::optional<runner::Run> {
    if (req.Stage == "developer") ADD_FAILURE() << "the developer ran while blocked";
    return std::nullopt;
  });

  for (int attempt = 0; attempt < 2; ++attempt) {
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kWaitingDeps);
    EXPECT_EQ(j.Note, "blocked by " + blocker);
  }
  Strings acts = activities(id);
  EXPECT_EQ(std::count(acts.begin(), acts.end(), "Waiting for " + blocker + " to be merged before building."), 1);
  EXPECT_EQ(job(job_id).History, (Strings{"architect:ready"}));

  // The blocker lands; the next attempt builds.
  script(nullptr);
  control("POST", "/sandbox/issues/" + blocker + "/state", {{"state", "Done"}});
  ASSERT_TRUE(runJob(job_id).has_value());
  EXPECT_EQ(job(job_id).Status, store::kInPR);
}

TEST_F(Pipeline, AReviewerThatIsBlockedStopsTheJob) {
  const std::string id = newIssue("Cannot pass review [blocked]");
  const int64_t job_id = queue(id);
  ASSERT_TRUE(runJob(job_id).has_value());
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kStopped);
  EXPECT_FALSE(j.Note.empty());
  EXPECT_EQ(j.History.back(), "reviewer:blocked");
  EXPECT_TRUE(has(comments(id), "Review can't finish on its own: " + j.Note));
}

TEST_F(Pipeline, ASplitThatLeavesTheIssueOutEndsItsJob) {
  const std::string id = newIssue("Too big for one [split]");
  const int64_t job_id = queue(id);
  ASSERT_TRUE(runJob(job_id).has_value());
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kDone);
  EXPECT_EQ(j.History, (Strings{"architect:split"}));
}

TEST_F(Pipeline, CleanReviewClearsConflictRecovery) {
  const std::string id = newIssue("Recovered", "Todo");
  control("POST", "/sandbox/issues/" + id + "/labels", {{"add", Strings{"conflicts"}}});
  const int64_t job_id = queue(id);
  store_->Set(fmt::format("job.{}.recovering", job_id), "1");
  ASSERT_TRUE(runJob(job_id).has_value());
  EXPECT_EQ(job(job_id).Status, store::kInPR);
  EXPECT_EQ(store_->Get(fmt::format("job.{}.recovering", job_id)), "");
  auto labels = sandboxIssue(id)["labels"];
  EXPECT_EQ(labels.dump().find("conflicts"), std::string::npos) << labels.dump();
  // While recovering, an ordinary pass is announced as conflict work.
  auto reqs = requests();
  ASSERT_FALSE(reqs.empty());
  EXPECT_TRUE(text::contains(reqs.back().Prompt, "conflict resolution")) << reqs.back().Prompt;
}

// kep stopping just as a review comes back clean: the store already says in PR, so nothing
// runs the job again, and the owner must still be told and the conflicts label still go.
TEST_F(Pipeline, AStopRightAfterTheOutcomeIsStoredStillTellsTheOwner) {
  const std::string id = newIssue("Recovered", "Todo");
  const int64_t job_id = delegate(id);
  control("POST", "/sandbox/issues/" + id + "/labels", {{"add", Strings{"conflicts"}}});
  store_->Update(job_id, {.Status = std::string(store::kRunning), .Slot = 0});
  auto [bounded, end_bound] = withTimeout(Context::background(), std::chrono::seconds(120));
  auto [ctx, stop] = withCancel(bounded);
  // The stop lands on the pipeline's own thread, between the stored outcome and what follows.
  log::setSink([&, stop = stop](std::string_view line) {
    if (line.find(id + ": in PR, ready for you to merge") != std::string_view::npos) stop();
  });
  auto done = orch_->runIssue(ctx, job_id);
  log::setSink(nullptr);

  ASSERT_TRUE(ctx.done()) << "the run never reached its outcome";
  EXPECT_FALSE(bounded.done()) << "the pipeline ran into the test's deadline";
  EXPECT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(job(job_id).Status, store::kInPR);
  auto labels = sandboxIssue(id)["labels"];
  EXPECT_EQ(labels.dump().find("conflicts"), std::string::npos) << labels.dump();
  EXPECT_TRUE(anyStartsWith(activities(id), "✅ **Ready for you to merge**: "));
}

// Main moved under a branch with work of its own: the check before review, on what the
// workspace's own fetch brought, sends the issue to conflict resolution with no reviewer run.
TEST_F(Pipeline, AConflictFoundBeforeReviewGoesToResolve) {
  const std::string id = newIssue("Reviewed on a moving main", "In Review");
  control("POST", "/sandbox/issues/" + id + "/labels", {{"add", Strings{"qa-passed"}}});
  auto ws = workspace::Ensure(Context::background(), cfg_, id, "Reviewed on a moving main", 0);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  git_->commitFile(ws->Dir, "README.md", "# from the branch\n", "branch change");
  std::string other = git_->clone("main-mover");
  git_->commitFile(other, "README.md", "# from main\n", "main change");
  git_->git(other, {"push", "--quiet", "origin", "main"});

  const int64_t job_id = queue(id);
  script([](const Context&, const runner::Request&) -> std::optional<runner::Run> {
    return runner::Run{.Result = std::nullopt, .SessionID = "", .CostUSD = 0, .Err = "stopped here"};
  });
  ASSERT_TRUE(runJob(job_id).has_value());
  Strings stages = stagesRun();
  ASSERT_FALSE(stages.empty());
  EXPECT_EQ(stages.front(), "resolve");
  EXPECT_FALSE(has(stages, "reviewer"));
  EXPECT_EQ(job(job_id).History.front(), "resolve:error");
}

// The pre-review check that finds a conflict once the returns are used up fails the job; the
// failed job ends the loop (nothing more is fetched, set up or posted).
TEST_F(Pipeline, AConflictBeforeReviewPastTheReturnLimitFailsOnce) {
  const std::string title = "Reviewed once too often";
  const std::string id = newIssue(title, "In Review");
  control("POST", "/sandbox/issues/" + id + "/labels", {{"add", Strings{"qa-passed"}}});
  auto ws = workspace::Ensure(Context::background(), cfg_, id, title, 0);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();
  git_->commitFile(ws->Dir, "README.md", "# from the branch\n", "branch change");
  std::string other = git_->clone("main-mover");
  git_->commitFile(other, "README.md", "# from main\n", "main change");
  git_->git(other, {"push", "--quiet", "origin", "main"});

  cfg_.MaxReturns = 3;
  const int64_t job_id = queue(id);
  store_->Update(job_id, {.Returns = 3});
  kep::testing::LogCapture logs;
  ASSERT_TRUE(runJob(job_id, std::chrono::seconds(60)).has_value());
  const std::string text = "its branch conflicts with main again after 3 returns; resolve it by hand";
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kFailed);
  EXPECT_EQ(j.Note, text);
  EXPECT_TRUE(stagesRun().empty());
  Strings said = comments(id);
  EXPECT_EQ(std::count(said.begin(), said.end(), kep::testing::FailureNotice(id, text)), 1);
}

// A plan found wrong goes back to the architect and counts as a return: architect and developer
// (or QA) can't hand the issue back and forth past MaxReturns, a paid run each time.
TEST_F(Pipeline, APlanFoundWrongCountsAsAReturn) {
  struct Case {
    const char* stage;  // the stage that finds the plan wrong, every time
    Strings history;
  };
  const std::vector<Case> cases = {
      {"developer", {"architect:ready", "developer:plan_wrong", "architect:ready", "developer:plan_wrong"}},
      {"qa",
       {"architect:ready", "developer:built", "qa:plan_wrong", "architect:ready", "developer:built", "qa:plan_wrong"}},
  };
  cfg_.MaxReturns = 1;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stage);
    const std::string id = newIssue(std::string("The plan is wrong at ") + c.stage);
    const int64_t job_id = queue(id);
    script([&](const Context&, const runner::Request& req) -> std::optional<runner::Run> {
      if (req.Stage != c.stage) return std::nullopt;
      return result("plan_wrong", "the plan misses the database");
    });
    ASSERT_TRUE(runJob(job_id, std::chrono::seconds(90)).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kFailed);
    EXPECT_EQ(j.Note, "1 returns to the developer and it still isn't passing");
    EXPECT_EQ(j.History, c.history);
  }
}

// An agent may name the split issue among its slices in another letter case: it is still the
// issue itself, which goes on with its next stage and is not dispatched.
TEST_F(Pipeline, ASplitNamingTheIssueInAnyCaseGoesOnWithIt) {
  for (bool lower : {false, true}) {
    SCOPED_TRACE(lower ? "lower case" : "as Linear writes it");
    const std::string id = newIssue(std::string("Split, keeping itself, ") + (lower ? "lower" : "upper"));
    const std::string other = newIssue("The other slice");
    const int64_t job_id = queue(id);
    int runs = 0;
    script([&](const Context&, const runner::Request&) -> std::optional<runner::Run> {
      runner::Result r;
      if (++runs == 1) {
        r.Outcome = "split";
        r.Summary = "two pieces";
        r.Slices = {{.Issue = lower ? text::lower(id) : id, .Repo = ""}, {.Issue = other, .Repo = ""}};
      } else {
        r.Outcome = "needs_input";
        r.Summary = "planning my own slice";
        r.Questions = {"Which half first?"};
      }
      return runner::Run{.Result = r, .SessionID = "", .CostUSD = 0, .Err = ""};
    });
    kep::testing::LogCapture logs;
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    EXPECT_EQ(j.Status, store::kWaitingInput) << "it went on to its next stage";
    EXPECT_EQ(j.History, (Strings{"architect:split", "architect:needs_input"}));
    EXPECT_TRUE(logs.contains("Split into " + id + ", " + other + ". They'll run in dependency order."));
    EXPECT_FALSE(logs.contains("dispatching " + id));
  }
}

// What leaves a run (its error, the job's note, the notices, log lines, the stage-run record)
// hides the configured GitHub token, API-key-looking strings and the set-up hook's values.
TEST_F(Pipeline, WhatLeavesARunIsRedacted) {
  const std::string hook_value = "hook-secret-4711-value";
  git_->dir().write("repo/.kep/setup", "#!/bin/sh\necho DATABASE_PASSWORD=" + hook_value + "\n", 0755);
  const std::string api_key = "sk-ant-api03-AbCdEf0123456789";
  const std::string leak = "token " + cfg_.GitHubToken + ", key " + api_key + ", db " + hook_value;
  ASSERT_GE(cfg_.GitHubToken.size(), 8u);
  struct Case {
    const char* name;
    std::function<runner::Run()> run;
  };
  const std::vector<Case> cases = {
      {"an error, twice",
       [&] {
         return runner::Run{.Result = std::nullopt, .SessionID = "", .CostUSD = 0, .Err = "agent said: " + leak};
       }},
      {"questions",
       [&] {
         runner::Result r;
         r.Outcome = "needs_input";
         r.Summary = "Stuck on " + leak;
         r.Questions = {"Is " + leak + " right?"};
         return runner::Run{.Result = r, .SessionID = "", .CostUSD = 0, .Err = ""};
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string id = newIssue(std::string("Leaky agent: ") + c.name);
    const int64_t job_id = delegate(id);
    script([&](const Context&, const runner::Request&) -> std::optional<runner::Run> { return c.run(); });
    kep::testing::LogCapture logs;
    ASSERT_TRUE(runJob(job_id).has_value());
    store::Job j = job(job_id);
    Strings texts = activities(id);
    for (const auto& s : comments(id)) texts.push_back(s);
    for (const auto& s : logs.lines()) texts.push_back(s);
    texts.push_back(j.Note);
    for (const auto& r : store_->StageRuns(job_id)) texts.push_back(r.Error);
    bool hidden_shown = false;
    for (const auto& t : texts) {
      for (const std::string& secret : {cfg_.GitHubToken, api_key, hook_value}) {
        EXPECT_EQ(t.find(secret), std::string::npos) << t;
      }
      hidden_shown = hidden_shown || text::contains(t, "token ***, key ***, db ***");
    }
    EXPECT_TRUE(hidden_shown) << "the redacted text reaches the owner";
  }
  ::unlink((git_->repo() + "/.kep/setup").c_str());
}

TEST_F(Pipeline, AStopDuringAStageLeavesNoHistoryAndNoAgent) {
  const std::string id = newIssue("Takes forever [hang:developer]");
  const int64_t job_id = queue(id);
  store_->Update(job_id, {.Status = std::string(store::kRunning)});
  auto [ctx, cancel] = withCancel(Context::background());
  std::optional<Result<void>> outcome;
  std::thread task([&, c = ctx] { outcome = orch_->runIssue(c, job_id); });

  // Bounded wait for the developer to be under way.
  for (int i = 0; i < 600 && !has(stagesRun(), "developer"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_TRUE(has(stagesRun(), "developer"));
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  store_->Update(job_id, {.Status = std::string(store::kStopped), .Note = "stopped from cli"});
  cancel();
  task.join();

  ASSERT_TRUE(outcome.has_value());
  EXPECT_TRUE(outcome->has_value());
  store::Job j = job(job_id);
  EXPECT_EQ(j.Status, store::kStopped);
  EXPECT_EQ(j.History, (Strings{"architect:ready"}));
  EXPECT_EQ(shell::RunningChildren(), 0u);
}

}  // namespace
}  // namespace kep::orchestrator::testing
