// Merges finish their issue and wake waiting jobs; pull requests that main moved past are
// found by the sweep and sent through conflict recovery. Against kep-sandbox in this process.

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "kep/base/text.h"
#include "kep/orchestrator/refs.h"
#include "kep/shell/shell.h"
#include "kep/workspace/workspace.h"
#include "sandbox_orchestrator.h"
#include "support/notices.h"

namespace kep::orchestrator::testing {
namespace {

namespace fs = std::filesystem;

protocol::Event merged(const std::string& branch, const std::string& repo) {
  protocol::Event e;
  e.Kind = "merged";
  e.Branch = branch;
  e.Repo = repo;
  return e;
}

TEST(BranchIdentifier, ReadsTheIssueFromTheStartOfTheBranchOnly) {
  struct Case {
    const char* branch;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"vel-12-add-login", "VEL-12"},
      {"VEL-7-fix", "VEL-7"},
      {"vel-7-", "VEL-7"},
      {"vel-", std::nullopt},
      {"-12-x", std::nullopt},
      {"VEL-12x", std::nullopt},
      {"vel-12", std::nullopt},  // no hyphen after the number
      {"../vel-1-x", std::nullopt},
      {"feature/vel-1-x", std::nullopt},
      {"vel1-2-x", std::nullopt},  // letters only before the hyphen
      {"", std::nullopt},
      {"vel-1234567890123-x", std::nullopt},  // more digits than any issue number
  };
  for (const auto& c : cases) {
    EXPECT_EQ(identifierFromBranch(c.branch), c.want) << c.branch;
  }
}

TEST(IssueIdentifier, AcceptsOnlyPlainIdentifiers) {
  const std::pair<std::string, bool> cases[] = {
      {"VEL-6", true},        {"vel-6", true},       {"AB2-10", true},         {"vel 6", false},
      {"", false},            {"VEL-", false},       {"-6", false},            {"VEL-6/..", false},
      {"../VEL-6", false},    {"VEL-6\n", false},    {std::string(300, 'A') + "-1", false},
      {"VEL-" + std::string(296, '1'), false},
  };
  for (const auto& [s, want] : cases) EXPECT_EQ(isIssueIdentifier(s), want) << s.substr(0, 20);
}

using Merges = SandboxOrchestrator;

// Whatever the job's status, its merge finishes it, tells its session and removes its worktree.
TEST_F(Merges, AMergeFinishesTheIssuesJobInAnyStatusAndRemovesItsWorkspace) {
  for (const char* status : {"failed", "in_pr", "waiting_input", "queued"}) {
    SCOPED_TRACE(status);
    const std::string id = newIssue(std::string("Fix the thing while ") + status);
    const std::string session = delegate(id);
    auto made = addJob(id, status, {.AgentSessionID = session});
    auto ws = workspace::Ensure(ctx_, config_, id, "fix", 0);
    ASSERT_TRUE(ws.has_value()) << ws.error().message();
    ASSERT_TRUE(fs::exists(ws->Dir));

    orch_->markMerged(ctx_, text::lower(id) + "-fix", true);

    EXPECT_EQ(job(made.ID).Status, "done");
    EXPECT_FALSE(fs::exists(ws->Dir));
    auto said = activities(id);
    EXPECT_NE(std::find(said.begin(), said.end(), "Merged. " + id + " is Done."), said.end());
  }
}

// A pull request merged by hand while a recovery runs: the job's task and its agent are ended
// before the worktree goes, never the other way round.
TEST_F(Merges, AMergeOfARunningJobStopsItsTaskAndAgentBeforeRemovingTheWorkspace) {
  const std::string id = newIssue("Merged by hand mid-recovery");
  auto made = addJob(id, "queued");
  auto ws = workspace::Ensure(ctx_, config_, id, "recover", 0);
  ASSERT_TRUE(ws.has_value()) << ws.error().message();

  std::atomic<bool> agent_started{false};
  std::atomic<int> dir_at_agent_end{-1};  // 1: the worktree was still there when the agent ended
  orch_->setPipelines(
      [&](const Context& job_ctx, int64_t) -> Result<void> {
        agent_started = true;
        // A stand-in agent: a real child process working in the worktree until stopped.
        shell::Options opts;
        opts.dir = ws->Dir;
        opts.allow_exit = true;
        opts.timeout = std::chrono::seconds(60);
        shell::Run(job_ctx, "sleep", {"60"}, opts);
        dir_at_agent_end = fs::exists(ws->Dir) ? 1 : 0;
        return {};
      },
      nullptr);
  orch_->tick(ctx_);
  ASSERT_TRUE(eventually([&] { return agent_started.load() && orch_->isRunning(made.ID); }));

  orch_->markMerged(ctx_, text::lower(id) + "-recover", true);

  EXPECT_FALSE(orch_->isRunning(made.ID));
  EXPECT_EQ(dir_at_agent_end.load(), 1);
  EXPECT_FALSE(fs::exists(ws->Dir));
  EXPECT_EQ(job(made.ID).Status, "done");
  EXPECT_TRUE(logs_->contains("[conflicts] " + id + " merged while its job runs; stopping it first"));
}

// Which merge events count as this repository's, and what each kind does.
TEST_F(Merges, OnlyThisRepositorysMergesFinishAJobButEveryMergeWakesWaitingJobs) {
  struct Case {
    const char* repo;
    bool this_repo;
  };
  const Case cases[] = {{"", true}, {"acme/app", true}, {"ACME/App", true}, {"acme/other", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.repo);
    const std::string id = newIssue("Merged in " + std::string(c.repo));
    const std::string waiting_id = newIssue("Waits on a blocker");
    auto finished = addJob(id, "in_pr");
    auto waiting = addJob(waiting_id, "waiting_deps", {.Note = "blocked by VEL-1"});
    const int sweeps_before = logCount("[conflicts] " + id);

    orch_->OnMerged(ctx_, merged(text::lower(id) + "-work", c.repo));
    ASSERT_TRUE(orch_->waitSweeps(std::chrono::seconds(30)));

    EXPECT_EQ(job(finished.ID).Status, c.this_repo ? "done" : "in_pr");
    EXPECT_EQ(job(waiting.ID).Status, "queued");
    // Another repository's merge leaves this one's pull requests alone: no sweep.
    if (!c.this_repo) {
      EXPECT_EQ(logCount("[conflicts] " + id), sweeps_before);
      store_->Update(finished.ID, {.Status = std::string(store::kDone)});
    }
  }
}

TEST_F(Merges, BranchesThatNameNoIssueOnlyWakeWaitingJobsWithOneLogLine) {
  const std::string id = newIssue("Has a job");
  auto kept = addJob(id, "in_pr");
  for (const std::string branch : {"vel-", "-12-x", "VEL-12x", "../vel-1-x", "vel-1\nforged line"}) {
    SCOPED_TRACE(branch);
    const std::string waiting_id = newIssue("Waiting");
    auto waiting = addJob(waiting_id, "waiting_deps");
    const int before = logCount("names no issue");

    orch_->markMerged(ctx_, branch, true);

    EXPECT_EQ(logCount("names no issue"), before + 1);
    EXPECT_EQ(job(waiting.ID).Status, "queued");
    EXPECT_EQ(job(kept.ID).Status, "in_pr");
  }
  for (const auto& line : logs_->lines()) EXPECT_EQ(line.find('\n'), std::string::npos) << line;
}

TEST_F(Merges, AMergedIssueWithoutAJobChangesNothingButTheWaitingJobs) {
  const std::string other = newIssue("Someone else's");
  auto other_job = addJob(other, "in_pr");
  orch_->markMerged(ctx_, "vel-999-hand-made", true);
  EXPECT_EQ(job(other_job.ID).Status, "in_pr");
  EXPECT_FALSE(store_->ByRef(store::kIssue, "VEL-999").has_value());
}

// One conflicting and one clean pull request, and one job whose pull request is gone.
TEST_F(Merges, TheSweepSendsConflictingPullRequestsToRecoveryAndLeavesTheRestInPR) {
  const std::string conflicting = newIssue("Edit the shared file", "In PR");
  const std::string clean = newIssue("Edit another file", "In PR");
  const std::string closed = newIssue("Its pull request is gone", "In PR");
  control("POST", "/sandbox/issues/" + conflicting + "/labels", {{"add", {"qa-passed"}}});
  auto c_job = addJob(conflicting, "in_pr", {.Returns = 1});
  auto k_job = addJob(clean, "in_pr");
  auto g_job = addJob(closed, "in_pr");
  const int c_pr = openPull(conflicting, "Edit the shared file");
  const int k_pr = openPull(clean, "Edit another file");
  control("POST", "/sandbox/pulls/mergeable",
          {{"number", c_pr}, {"mergeable", false}, {"mergeableState", "dirty"}, {"nullReads", 2}});

  orch_->sweepConflicts(ctx_);

  EXPECT_TRUE(logs_->contains("[conflicts] " + conflicting + ": PR #" + std::to_string(c_pr) + " conflicts with main"));
  EXPECT_TRUE(logs_->contains("[conflicts] " + clean + ": PR #" + std::to_string(k_pr) + " merges cleanly"));
  EXPECT_TRUE(logs_->contains("[conflicts] " + closed + ": no open PR"));

  auto c = job(c_job.ID);
  EXPECT_EQ(c.Status, "queued");
  EXPECT_EQ(c.Override, "resolve");
  EXPECT_EQ(c.Returns, 2);
  EXPECT_EQ(store_->Get("job." + std::to_string(c.ID) + ".reason"), "conflicts");
  EXPECT_EQ(store_->Get("job." + std::to_string(c.ID) + ".recovering"), "1");
  json issue = sandboxIssue(conflicting);
  EXPECT_EQ(issue["state"], "In Progress");
  EXPECT_NE(std::find(issue["labels"].begin(), issue["labels"].end(), "conflicts"), issue["labels"].end());
  EXPECT_EQ(std::find(issue["labels"].begin(), issue["labels"].end(), "qa-passed"), issue["labels"].end());
  // No agent session: the notice becomes a comment.
  const std::string notice = "⚠️ " + conflicting + "'s branch now conflicts with main (found by main moving past PR #" +
                             std::to_string(c_pr) +
                             "). Recovering: the architect decides how to combine the changes, then developer, QA "
                             "and reviewer.";
  auto said = comments(conflicting);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find(notice), std::string::npos) << said[0];

  EXPECT_EQ(job(k_job.ID).Status, "in_pr");
  EXPECT_EQ(job(k_job.ID).Override, "");
  EXPECT_EQ(job(g_job.ID).Status, "in_pr");
  EXPECT_EQ(sandboxIssue(clean)["state"], "In PR");
}

// The sweep waits on GitHub in a task of its own: the merge handler returns at once, other
// recoveries go ahead meanwhile, and merges during a sweep ask for exactly one more.
TEST_F(Merges, TheSweepNeverHoldsUpTheCallerAndMergesDuringItCauseOneMoreSweep) {
  const std::string slow = newIssue("Slow mergeability", "In PR");
  auto slow_job = addJob(slow, "in_pr");
  const int pr = openPull(slow, "Slow mergeability");
  control("POST", "/sandbox/pulls/hold", {{"number", pr}, {"hold", true}});

  orch_->OnMerged(ctx_, merged("vel-100-first", ""));
  ASSERT_TRUE(eventually([&] { return control("GET", "/sandbox/pulls/hold").value("waitingReads", 0) == 1; }))
      << "the sweep never asked GitHub";

  // While GitHub keeps the sweep waiting: two more merges and a `kep conflicts`.
  orch_->OnMerged(ctx_, merged("vel-101-second", "acme/app"));
  orch_->OnMerged(ctx_, merged("vel-102-third", ""));
  const std::string asked = newIssue("Asked from the command line", "In PR");
  auto recovered = orch_->StartRecovery(ctx_, asked, "cli");
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();
  EXPECT_EQ(store_->ByRef(store::kIssue, asked).value_or(store::Job{}).Override, "resolve");
  EXPECT_EQ(control("GET", "/sandbox/pulls/hold").value("waitingReads", 0), 1) << "the sweep finished early";
  EXPECT_FALSE(orch_->waitSweeps(std::chrono::milliseconds(0)));

  control("POST", "/sandbox/pulls/hold", {{"number", pr}, {"hold", false}});
  ASSERT_TRUE(orch_->waitSweeps(std::chrono::seconds(30)));
  EXPECT_EQ(logCount("[conflicts] " + slow + ": PR #" + std::to_string(pr) + " merges cleanly"), 2);
  EXPECT_EQ(job(slow_job.ID).Status, "in_pr");

  // Idle again: the next merge starts a fresh sweep.
  orch_->OnMerged(ctx_, merged("vel-103-fourth", ""));
  ASSERT_TRUE(orch_->waitSweeps(std::chrono::seconds(30)));
  EXPECT_EQ(logCount("[conflicts] " + slow + ": PR #" + std::to_string(pr) + " merges cleanly"), 3);
}

// The sweep runs beside everything else now; what happened to a job while GitHub thought wins.
// The event loop's view: a merge event starts a sweep that waits on GitHub, and the stop
// from Linear that follows is handled, its job's agent ended, before GitHub answers.
TEST_F(Merges, AStopFromLinearIsHandledWhileASweepWaitsOnGitHub) {
  const std::string waiting = newIssue("Its mergeability takes a while", "In PR");
  addJob(waiting, "in_pr");
  const int pr = openPull(waiting, "Its mergeability takes a while");
  control("POST", "/sandbox/pulls/hold", {{"number", pr}, {"hold", true}});

  const std::string busy = newIssue("Being built right now");
  const std::string session = delegate(busy);
  auto running = addJob(busy, "queued", {.AgentSessionID = session});
  std::atomic<bool> agent_started{false};
  orch_->setPipelines(
      [&](const Context& job_ctx, int64_t) -> Result<void> {
        agent_started = true;
        shell::Options opts;
        opts.allow_exit = true;
        opts.timeout = std::chrono::seconds(60);
        shell::Run(job_ctx, "sleep", {"60"}, opts);
        return {};
      },
      nullptr);
  orch_->tick(ctx_);
  ASSERT_TRUE(eventually([&] { return agent_started.load() && orch_->isRunning(running.ID); }));

  orch_->Dispatch(ctx_, merged("vel-100-elsewhere", "acme/app"));
  ASSERT_TRUE(eventually([&] { return control("GET", "/sandbox/pulls/hold").value("waitingReads", 0) == 1; }));
  protocol::Event stop;
  stop.Kind = "prompted";
  stop.Issue = busy;
  stop.AgentSessionID = session;
  stop.Signal = "stop";
  orch_->Dispatch(ctx_, stop);

  EXPECT_EQ(job(running.ID).Status, "stopped");
  EXPECT_TRUE(eventually([&] { return !orch_->isRunning(running.ID); }));
  EXPECT_EQ(control("GET", "/sandbox/pulls/hold").value("waitingReads", 0), 1) << "GitHub answered first";

  control("POST", "/sandbox/pulls/hold", {{"number", pr}, {"hold", false}});
  ASSERT_TRUE(orch_->waitSweeps(std::chrono::seconds(30)));
  EXPECT_TRUE(logs_->contains("[conflicts] " + waiting + ": PR #" + std::to_string(pr) + " merges cleanly"));
}

TEST_F(Merges, AJobStoppedWhileGitHubComputesMergeabilityIsLeftAlone) {
  const std::string id = newIssue("Stopped mid-sweep", "In PR");
  auto made = addJob(id, "in_pr");
  const int pr = openPull(id, "Stopped mid-sweep");
  control("POST", "/sandbox/pulls/mergeable", {{"number", pr}, {"mergeable", false}, {"mergeableState", "dirty"}});
  control("POST", "/sandbox/pulls/hold", {{"number", pr}, {"hold", true}});

  orch_->OnMerged(ctx_, merged("vel-100-other", ""));
  ASSERT_TRUE(eventually([&] { return control("GET", "/sandbox/pulls/hold").value("waitingReads", 0) == 1; }));
  store_->Update(made.ID, {.Status = std::string(store::kStopped), .Note = "stopped from cli"});
  control("POST", "/sandbox/pulls/hold", {{"number", pr}, {"hold", false}});
  ASSERT_TRUE(orch_->waitSweeps(std::chrono::seconds(30)));

  auto after = job(made.ID);
  EXPECT_EQ(after.Status, "stopped");
  EXPECT_EQ(after.Override, "");
  EXPECT_EQ(after.Returns, 0);
  EXPECT_TRUE(logs_->contains("[conflicts] " + id + ": no longer waiting in a PR; left alone"));
  EXPECT_EQ(sandboxIssue(id)["state"], "In PR");
}

TEST_F(Merges, ConflictsForAnIssueWithoutAJobQueueOneSetUpForRecovery) {
  const std::string id = newIssue("Nobody built this here", "In PR");
  auto started = orch_->StartRecovery(ctx_, text::lower(id), "cli");
  ASSERT_TRUE(started.has_value()) << started.error().message();

  auto made = store_->ByRef(store::kIssue, id);
  ASSERT_TRUE(made.has_value());
  EXPECT_EQ(made->Status, "queued");
  EXPECT_EQ(made->Override, "resolve");
  EXPECT_EQ(made->Returns, 1);
  EXPECT_EQ(store_->Get("job." + std::to_string(made->ID) + ".recovering"), "1");
  EXPECT_EQ(sandboxIssue(id)["state"], "In Progress");
  auto said = comments(id);
  ASSERT_EQ(said.size(), 1u);
  EXPECT_NE(said[0].find("(found by cli)"), std::string::npos) << said[0];
}

TEST_F(Merges, RecoveryBeyondTheReturnLimitFailsTheJobWithTheCountSoFar) {
  const std::string id = newIssue("Keeps conflicting", "In PR");
  const std::string session = delegate(id);
  auto made = addJob(id, "in_pr", {.Returns = 3, .AgentSessionID = session});

  auto started = orch_->StartRecovery(ctx_, id, "cli");
  ASSERT_TRUE(started.has_value()) << started.error().message();

  const std::string text = "its branch conflicts with main again after 3 returns; resolve it by hand";
  auto failed = job(made.ID);
  EXPECT_EQ(failed.Status, "failed");
  EXPECT_EQ(failed.Note, text);
  EXPECT_EQ(failed.Override, "");
  EXPECT_EQ(failed.Returns, 3);
  auto said = activities(id);
  EXPECT_NE(std::find(said.begin(), said.end(), kep::testing::FailureNotice(id, text)), said.end());
  // Nothing of the recovery was started in Linear.
  json issue = sandboxIssue(id);
  EXPECT_EQ(issue["state"], "In PR");
  EXPECT_EQ(std::find(issue["labels"].begin(), issue["labels"].end(), "conflicts"), issue["labels"].end());
}

// The pre-review check calls this from inside the running pipeline, which must keep running.
TEST_F(Merges, ARunningJobKeepsRunningAndAnIssueInProgressStaysThere) {
  const std::string id = newIssue("Reviewer found a conflict", "In Progress");
  auto made = addJob(id, "running", {.Stage = "reviewer"});
  auto started = orch_->StartRecovery(ctx_, id, "the pre-review check");
  ASSERT_TRUE(started.has_value()) << started.error().message();
  auto after = job(made.ID);
  EXPECT_EQ(after.Status, "running");
  EXPECT_EQ(after.Override, "resolve");
  EXPECT_EQ(after.Returns, 1);
  EXPECT_EQ(sandboxIssue(id)["state"], "In Progress");
}

TEST_F(Merges, ALinearFailureLeavesTheJobAsItWas) {
  auto made = addJob("VEL-404", "in_pr", {.Returns = 1});
  auto started = orch_->StartRecovery(ctx_, "VEL-404", "cli");
  EXPECT_FALSE(started.has_value());
  auto after = job(made.ID);
  EXPECT_EQ(after.Status, "in_pr");
  EXPECT_EQ(after.Override, "");
  EXPECT_EQ(after.Returns, 1);
  EXPECT_EQ(store_->Get("job." + std::to_string(made.ID) + ".recovering"), "");
}

TEST_F(Merges, ConflictsForSomethingThatIsNotAnIssueIdentifierAreRefused) {
  for (const std::string bad : {"../VEL-1", "vel 6", "", "VEL-1/x"}) {
    SCOPED_TRACE(bad);
    auto started = orch_->StartRecovery(ctx_, bad, "cli");
    ASSERT_FALSE(started.has_value());
    EXPECT_NE(started.error().message().find("is not an issue identifier"), std::string::npos);
  }
  EXPECT_TRUE(store_->List().empty());
}

}  // namespace
}  // namespace kep::orchestrator::testing

namespace kep::orchestrator::testing {
namespace {

// Two issues touch the same file; once the first merges, the sweep finds the second's pull
// request conflicting and the pipeline takes it through resolve, update, QA and review back
// to a pull request that merges, with the sandbox's agent doing the work in real git.
TEST_F(Merges, ASweptConflictRunsTheRecoveryRoadBackToInPR) {
  const std::string first = newIssue("First changelog entry [shared-file]");
  const std::string second = newIssue("Second changelog entry [shared-file]");
  auto first_job = addJob(first, "queued");
  auto second_job = addJob(second, "queued");
  for (auto id : {first_job.ID, second_job.ID}) {
    auto ran = orch_->runIssue(ctx_, id);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();
    ASSERT_EQ(job(id).Status, "in_pr") << job(id).Note;
  }

  // A human merges the first pull request: its branch lands on origin's main.
  auto first_issue = linear_->Issue(ctx_, first);
  ASSERT_TRUE(first_issue.has_value());
  const std::string first_branch = workspace::ResolveBranch(ctx_, config_.Repo, first, first_issue->Title);
  git_->git(git_->repo(), {"fetch", "--quiet", "origin"});
  git_->git(git_->repo(), {"merge", "--quiet", "--no-edit", "origin/" + first_branch});
  git_->git(git_->repo(), {"push", "--quiet", "origin", "main"});
  json merged_pr = control("POST", "/sandbox/pulls/merge", {{"issue", first}});
  ASSERT_TRUE(merged_pr.is_object());
  control("POST", "/sandbox/pulls/mergeable",
          {{"issue", second}, {"mergeable", false}, {"mergeableState", "dirty"}});

  orch_->OnMerged(ctx_, merged(first_branch, "acme/app"));
  ASSERT_TRUE(orch_->waitSweeps(std::chrono::seconds(60)));
  EXPECT_EQ(job(first_job.ID).Status, "done");
  auto queued = job(second_job.ID);
  ASSERT_EQ(queued.Status, "queued");
  ASSERT_EQ(queued.Override, "resolve");

  auto recovered = orch_->runIssue(ctx_, second_job.ID);
  ASSERT_TRUE(recovered.has_value()) << recovered.error().message();

  auto after = job(second_job.ID);
  EXPECT_EQ(after.Status, "in_pr") << after.Note;
  EXPECT_EQ(after.Returns, 1);
  const std::vector<std::string> road = {"resolve:ready", "update:built", "qa:passed", "reviewer:clean"};
  ASSERT_GE(after.History.size(), road.size());
  EXPECT_EQ(std::vector<std::string>(after.History.end() - static_cast<std::ptrdiff_t>(road.size()),
                                     after.History.end()),
            road);
  EXPECT_EQ(store_->Get("job." + std::to_string(after.ID) + ".recovering"), "");
  json issue = sandboxIssue(second);
  EXPECT_EQ(issue["state"], "In PR");
  EXPECT_EQ(std::find(issue["labels"].begin(), issue["labels"].end(), "conflicts"), issue["labels"].end());
  // The branch now holds main: it merges cleanly.
  auto second_issue = linear_->Issue(ctx_, second);
  ASSERT_TRUE(second_issue.has_value());
  const std::string second_branch = workspace::ResolveBranch(ctx_, config_.Repo, second, second_issue->Title);
  git_->git(git_->repo(), {"fetch", "--quiet", "origin"});
  EXPECT_EQ(git_->gitStatus(git_->repo(), {"merge-base", "--is-ancestor", "origin/main", "origin/" + second_branch}), 0);
}

}  // namespace
}  // namespace kep::orchestrator::testing
