// Merges, conflict recovery, splits and project planning through `kep start`: what a merge
// finishes and wakes, the sweep and its recovery road, where slices go, and a planned
// project's question and answer.

#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <thread>

#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "kep/workspace/workspace.h"
#include "start_world.h"
#include "support/notices.h"

namespace kep::e2e::testing {
namespace {

using Strings = std::vector<std::string>;

bool has(const Strings& list, const std::string& want) { return std::find(list.begin(), list.end(), want) != list.end(); }

class Merges : public StartWorld {
 protected:
  // Delegates a new issue and waits until its job rests in `status`.
  std::string issueThatRests(const std::string& title, const std::string& status) {
    const std::string id = newIssue(title);
    EXPECT_TRUE(delegate(id));
    EXPECT_TRUE(waitStatus(id, status));
    return id;
  }
  // The open pull request of a head branch, as the sandbox lists it.
  json pullOf(const std::string& head) {
    for (const auto& pr : control("GET", "/sandbox/pulls").value("pulls", json::array())) {
      if (pr.value("head", json::object()).value("ref", "") == head) return pr;
    }
    return nullptr;
  }
  // Moves main on origin (a file nobody else touches) and merges a hand-made pull request,
  // the way another person's work lands.
  void landOtherWork(const std::string& head) {
    git_->dir().write("repo/OTHER.md", "other work\n");
    git_->git(git_->repo(), {"add", "OTHER.md"});
    git_->git(git_->repo(), {"commit", "--quiet", "-m", "Other work"});
    git_->git(git_->repo(), {"push", "--quiet", "origin", "main"});
    ASSERT_FALSE(control("POST", "/sandbox/pulls", {{"repo", "acme/app"}, {"head", head}, {"base", "main"},
                                                   {"title", "Other work"}})
                     .is_null());
    ASSERT_FALSE(control("POST", "/sandbox/pulls/merge", {{"number", pullOf(head).value("number", 0)}}).is_null());
  }
  bool workspaceExists(const std::string& id) {
    return std::filesystem::exists(config_.WorktreesDir + "/" + text::lower(id));
  }
  void registerThisRepo() {
    ASSERT_FALSE(control("POST", "/sandbox/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL"}},
                                                   {"defaultFor", {"VEL"}}, {"verified", true}})
                     .is_null());
  }
  // The slices the split notice of an issue names.
  Strings slicesOf(const std::string& summary_prefix, const std::vector<std::string>& said) {
    for (const auto& s : said) {
      if (s.rfind(summary_prefix, 0) == 0) {
        std::string list = s.substr(summary_prefix.size());
        list = list.substr(0, list.find(". They'll run in dependency order."));
        return text::split(list, ", ");
      }
    }
    return {};
  }
};

// ---- What a merge finishes.

struct MergeCase {
  const char* name;
  const char* repo;  // null: a real pull request of this repository merges
};

void PrintTo(const MergeCase& c, std::ostream* os) { *os << c.name; }

class MergeFinishes : public Merges, public ::testing::WithParamInterface<MergeCase> {};

TEST_P(MergeFinishes, AFailedJobIsDoneAndItsWorkspaceRemoved) {
  startKep();
  const std::string id = issueThatRests("Add a status page [contradict]", "failed");
  ASSERT_TRUE(workspaceExists(id));
  const std::string branch = text::lower(id) + "-fix";
  if (GetParam().repo == nullptr) {
    ASSERT_FALSE(control("POST", "/sandbox/pulls", {{"repo", "acme/app"}, {"head", branch}, {"base", "main"},
                                                   {"title", "By hand"}})
                     .is_null());
    ASSERT_FALSE(control("POST", "/sandbox/pulls/merge", {{"number", pullOf(branch).value("number", 0)}}).is_null());
  } else {
    ASSERT_FALSE(
        control("POST", "/sandbox/events/merged", {{"branch", branch}, {"repo", GetParam().repo}}).is_null());
  }
  ASSERT_TRUE(waitStatus(id, "done"));
  EXPECT_TRUE(waitFor([&] { return !workspaceExists(id); }, std::chrono::seconds(30)));
  EXPECT_TRUE(has(activities(id), "Merged. " + id + " is Done."));
}

INSTANTIATE_TEST_SUITE_P(Start, MergeFinishes,
                         ::testing::Values(MergeCase{"ThisRepository", nullptr}, MergeCase{"EmptyRepository", ""},
                                           MergeCase{"RepositoryInOtherCase", "ACME/App"}),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(Merges, AMergeInAnotherRepositoryOnlyWakesWaitingJobs) {
  startKep();
  const std::string failed = issueThatRests("Add a status page [contradict]", "failed");
  const std::string blocker = newIssue("Lay the groundwork", "In Progress");
  const std::string id = newIssue("Build on the groundwork");
  ASSERT_FALSE(control("POST", "/sandbox/relations", {{"blocker", blocker}, {"blocked", id}}).is_null());
  ASSERT_TRUE(delegate(id));
  ASSERT_TRUE(waitStatus(id, "waiting_deps"));
  // The blocker is finished by hand: nothing tells kep until some merge arrives.
  ASSERT_FALSE(control("POST", "/sandbox/issues/" + blocker + "/state", {{"state", "Done"}}).is_null());

  ASSERT_FALSE(control("POST", "/sandbox/events/merged",
                       {{"branch", text::lower(failed) + "-fix"}, {"repo", "acme/other"}})
                   .is_null());
  ASSERT_TRUE(waitStatus(id, "in_pr"));
  EXPECT_EQ(job(id)->History, (Strings{"architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  EXPECT_EQ(job(failed)->Status, "failed") << "a branch of another repository finishes nothing here";
  EXPECT_TRUE(workspaceExists(failed));
  EXPECT_EQ(startLog().find("[conflicts]"), std::string::npos) << "no sweep for another repository's merge";
}

// ---- Conflict recovery.

// A sweep lost with the process (main moved while no kep ran, or kep stopped mid-sweep) is
// made up for at the next start, which sweeps once as it starts.
TEST_F(Merges, AStartSweepsForTheConflictsAnEarlierProcessMissed) {
  startKep();
  const std::string title = "Add a status page";
  const std::string id = issueThatRests(title, "in_pr");
  stopKep();
  json pr = pullOf(workspace::BranchName(id, title));
  ASSERT_TRUE(pr.is_object());
  const std::string number = std::to_string(pr.value("number", 0));
  ASSERT_FALSE(control("POST", "/sandbox/pulls/mergeable",
                       {{"number", pr.value("number", 0)}, {"mergeable", false}, {"mergeableState", "dirty"}})
                   .is_null());

  startKep();
  ASSERT_TRUE(waitFor([&] {
    return startLog().find("[conflicts] " + id + ": PR #" + number + " conflicts with main") != std::string::npos;
  })) << startLog();
  const std::string notice = "⚠️ " + id + "'s branch now conflicts with main (found by main moving past PR #" +
                             number +
                             "). Recovering: the architect decides how to combine the changes, then developer, QA and "
                             "reviewer.";
  EXPECT_TRUE(waitFor([&] { return has(comments(id), notice) || has(activities(id), notice); })) << startLog();
}

TEST_F(Merges, ASweepRecoversTheConflictingPullRequestAndLeavesTheCleanOne) {
  startKep();
  const std::string title = "Add a status page";
  const std::string conflicting = issueThatRests(title, "in_pr");
  const std::string clean = issueThatRests("Add a help page", "in_pr");
  const std::string branch = workspace::BranchName(conflicting, title);
  json pr = pullOf(branch);
  ASSERT_TRUE(pr.is_object()) << branch;
  const int number = pr.value("number", 0);
  const std::string url = pr.value("html_url", "");
  ASSERT_FALSE(control("POST", "/sandbox/pulls/mergeable",
                       {{"number", number}, {"mergeable", false}, {"mergeableState", "dirty"}})
                   .is_null());

  landOtherWork("vel-900-other-work");
  ASSERT_TRUE(waitFor([&] { return job(conflicting)->History.size() > 4; }));
  ASSERT_TRUE(waitStatus(conflicting, "in_pr"));
  auto j = job(conflicting);
  EXPECT_EQ(j->History, (Strings{"architect:ready", "developer:built", "qa:passed", "reviewer:clean", "resolve:ready",
                                 "update:built", "qa:passed", "reviewer:clean"}));
  EXPECT_EQ(j->Returns, 1);
  // The label goes after the status is written.
  EXPECT_TRUE(waitFor([&] { return !has(labels(conflicting), "conflicts"); }, std::chrono::seconds(30)));
  EXPECT_EQ(issueState(conflicting), "In PR");
  EXPECT_EQ(job(clean)->History.size(), 4u);
  EXPECT_EQ(job(clean)->Status, "in_pr");
  const std::string log = startLog();
  EXPECT_NE(log.find("[conflicts] " + clean + ": PR #"), std::string::npos);
  EXPECT_NE(log.find(" merges cleanly"), std::string::npos);
  EXPECT_NE(log.find("[conflicts] " + conflicting + ": PR #" + std::to_string(number) + " conflicts with main"),
            std::string::npos);
  EXPECT_TRUE(has(activities(conflicting),
                  "⚠️ " + conflicting + "'s branch now conflicts with main (found by main moving past PR #" +
                      std::to_string(number) +
                      "). Recovering: the architect decides how to combine the changes, then developer, QA and "
                      "reviewer."));
  // The update merged main into the branch on origin.
  std::string merged;
  EXPECT_EQ(git_->gitStatus(git_->origin(), {"merge-base", "--is-ancestor", "main", branch}, &merged), 0);

  auto got = calls(conflicting);
  ASSERT_EQ(got.size(), 8u) << log;
  const brief::Input recovery{.Reason = "conflicts"};
  EXPECT_EQ(got[4].Prompt, expectedBrief(conflicting, title, "resolve", {.Reason = "conflicts", .PRURL = url}));
  EXPECT_EQ(got[5].Prompt, expectedBrief(conflicting, title, "update", recovery));
  EXPECT_EQ(got[6].Prompt, expectedBrief(conflicting, title, "qa", recovery));
  EXPECT_EQ(got[7].Prompt, expectedBrief(conflicting, title, "reviewer", {.Reason = "conflicts", .PRURL = url}));
}

TEST_F(Merges, TheConflictsCommandSetsUpRecoveryForAnIssueWithNoJob) {
  startKep();
  const std::string title = "Fix the footer";
  const std::string id = newIssue(title, "In Review");
  auto out = kep({"conflicts", text::lower(id)});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_TRUE(waitFor([&] { return !calls(id).empty(); })) << startLog();
  EXPECT_TRUE(has(labels(id), "conflicts"));
  // No agent session: the notice is a comment (after the owner's mention).
  const std::string notice = "⚠️ " + id +
                             "'s branch now conflicts with main (found by cli). Recovering: the architect decides how "
                             "to combine the changes, then developer, QA and reviewer.";
  const auto notes = comments(id);
  EXPECT_NE(std::find_if(notes.begin(), notes.end(), [&](const std::string& c) { return c.ends_with(notice); }),
            notes.end())
      << ::testing::PrintToString(notes);
  auto first = calls(id).front();
  EXPECT_EQ(first.Prompt, expectedBrief(id, title, "resolve", {.Reason = "conflicts"}));
  ASSERT_TRUE(waitFor([&] {
    auto j = job(id);
    return j && j->History.size() >= 2;
  }));
  auto j = job(id);
  EXPECT_EQ(j->Returns, 1);
  EXPECT_EQ(j->History[0], "resolve:ready");
  EXPECT_EQ(j->History[1], "update:built");
}

TEST_F(Merges, RecoveryBeyondMaxReturnsFails) {
  startKep({"MAX_RETURNS=1"});
  const std::string id = issueThatRests("Add a status page [qa-defects-once]", "in_pr");
  ASSERT_EQ(job(id)->Returns, 1);
  auto out = kep({"conflicts", id});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_TRUE(waitStatus(id, "failed"));
  const std::string note = "its branch conflicts with main again after 1 returns; resolve it by hand";
  EXPECT_EQ(job(id)->Note, note);
  // The session is told, and the label comes off, just after the status is stored.
  EXPECT_TRUE(waitFor([&] { return has(activities(id), kep::testing::FailureNotice(id, note)); }));
  EXPECT_TRUE(waitFor([&] { return !has(labels(id), "conflicts"); }));
}

TEST_F(Merges, AStopFromLinearIsHandledWhileASweepWaitsOnGitHub) {
  startKep();
  const std::string title = "Add a status page";
  const std::string waiting = issueThatRests(title, "in_pr");
  const int number = pullOf(workspace::BranchName(waiting, title)).value("number", 0);
  ASSERT_GT(number, 0);
  const std::string busy = newIssue("Add a help page [hang:architect]");
  ASSERT_TRUE(delegate(busy));
  ASSERT_TRUE(waitFor([&] { return !calls(busy).empty(); }));
  const auto agent = calls(busy).front();

  // GitHub is slow to compute the mergeability of the in-PR job's pull request.
  ASSERT_FALSE(control("POST", "/sandbox/pulls/hold", {{"number", number}}).is_null());
  landOtherWork("vel-900-other-work");
  auto waiting_reads = [&] { return control("GET", "/sandbox/pulls/hold").value("waitingReads", 0); };
  ASSERT_TRUE(waitFor([&] { return waiting_reads() > 0; }, std::chrono::seconds(30))) << startLog();

  ASSERT_FALSE(control("POST", "/sandbox/issues/" + busy + "/stop", json::object()).is_null());
  ASSERT_TRUE(waitStatus(busy, "stopped", std::chrono::seconds(20)));
  EXPECT_GT(waiting_reads(), 0) << "the stop was handled only after the sweep";
  EXPECT_TRUE(waitFor([&] { return ::kill(static_cast<pid_t>(agent.Pid), 0) != 0 && errno == ESRCH; },
                      std::chrono::seconds(30)));
  EXPECT_TRUE(job(busy)->History.empty());

  ASSERT_FALSE(control("POST", "/sandbox/pulls/hold", {{"number", number}, {"hold", false}}).is_null());
  EXPECT_TRUE(waitFor([&] { return startLog().find("[conflicts] " + waiting + ": PR #") != std::string::npos; },
                      std::chrono::seconds(30)));
}

TEST_F(Merges, AMergeDuringARecoveryStopsTheAgentBeforeRemovingTheWorkspace) {
  startKep();
  const std::string title = "Add a status page [hang:resolve]";
  const std::string id = issueThatRests(title, "in_pr");
  auto out = kep({"conflicts", id});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_TRUE(waitFor([&] { return calls(id).size() == 5; })) << startLog();
  const auto agent = calls(id).back();
  ASSERT_EQ(agent.Prompt, expectedBrief(id, title, "resolve",
                                        {.Reason = "conflicts",
                                         .PRURL = pullOf(workspace::BranchName(id, title)).value("html_url", "")}));
  ASSERT_EQ(::kill(static_cast<pid_t>(agent.Pid), 0), 0);

  // Someone merges the pull request by hand while the recovery runs.
  ASSERT_FALSE(control("POST", "/sandbox/pulls/merge", {{"issue", id}}).is_null());
  ASSERT_TRUE(waitStatus(id, "done"));
  EXPECT_TRUE(waitFor([&] { return !workspaceExists(id); }, std::chrono::seconds(30)));
  EXPECT_TRUE(waitFor([&] { return ::kill(static_cast<pid_t>(agent.Pid), 0) != 0 && errno == ESRCH; },
                      std::chrono::seconds(30)));
  EXPECT_EQ(job(id)->History.size(), 4u) << "the interrupted resolve is not recorded";
  EXPECT_EQ(job(id)->Status, "done");
}

TEST_F(Merges, MergesDuringASweepCauseOneMoreSweepAndTheConflictsCommandDoesNotWait) {
  startKep();
  const std::string title = "Add a status page";
  const std::string waiting = issueThatRests(title, "in_pr");
  const int number = pullOf(workspace::BranchName(waiting, title)).value("number", 0);
  ASSERT_GT(number, 0);
  ASSERT_FALSE(control("POST", "/sandbox/pulls/hold", {{"number", number}}).is_null());
  landOtherWork("vel-900-other-work");
  auto waiting_reads = [&] { return control("GET", "/sandbox/pulls/hold").value("waitingReads", 0); };
  ASSERT_TRUE(waitFor([&] { return waiting_reads() > 0; }, std::chrono::seconds(30))) << startLog();

  // Two more merges while the sweep waits, and a conflict reported by hand.
  for (const char* branch : {"vel-901-more", "vel-902-more"}) {
    ASSERT_FALSE(control("POST", "/sandbox/events/merged", {{"branch", branch}, {"repo", "acme/app"}}).is_null());
  }
  const std::string other = newIssue("Fix the footer", "In Review");
  ASSERT_EQ(kep({"conflicts", other}).exit_code, 0);
  ASSERT_TRUE(waitFor([&] { return !calls(other).empty(); }, std::chrono::seconds(30))) << startLog();
  EXPECT_GT(waiting_reads(), 0) << "the conflicts command waited for the sweep";

  ASSERT_FALSE(control("POST", "/sandbox/pulls/hold", {{"number", number}, {"hold", false}}).is_null());
  const std::string line = "[conflicts] " + waiting + ": PR #" + std::to_string(number) + " merges cleanly";
  auto sweeps = [&] {
    const std::string log = startLog();
    int n = 0;
    for (auto at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  };
  ASSERT_TRUE(waitFor([&] { return sweeps() >= 2; }, std::chrono::seconds(30))) << startLog();
  // Let any further sweep show itself: none may come.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(sweeps(), 2) << startLog();
}

TEST_F(Merges, MergedBranchesThatNameNoIssueFinishNothing) {
  startKep();
  const std::string id = issueThatRests("Add a status page [contradict]", "failed");
  const std::string n = id.substr(id.find('-') + 1);
  for (std::string branch : {std::string("vel-"), "-" + n + "-x", "VEL-" + n + "x", "../vel-" + n + "-x",
                             "vel " + n + "-x", std::string(300, 'v')}) {
    ASSERT_FALSE(control("POST", "/sandbox/events/merged", {{"branch", branch}, {"repo", "acme/app"}}).is_null());
  }
  // A good one after them: everything before it was handled and ignored.
  ASSERT_FALSE(control("POST", "/sandbox/events/merged", {{"branch", "vel-999-x"}, {"repo", "acme/app"}}).is_null());
  ASSERT_TRUE(waitFor([&] {
    const std::string log = startLog();
    std::size_t n_merged = 0;
    for (auto at = log.find("[relay] merged"); at != std::string::npos; at = log.find("[relay] merged", at + 1)) {
      ++n_merged;
    }
    return n_merged == 7;
  }, std::chrono::seconds(30))) << startLog();
  EXPECT_EQ(job(id)->Status, "failed");
  EXPECT_TRUE(workspaceExists(id));
  ASSERT_FALSE(
      control("POST", "/sandbox/events/merged", {{"branch", text::lower(id) + "-x"}, {"repo", "acme/app"}}).is_null());
  EXPECT_TRUE(waitStatus(id, "done"));
}

TEST_F(Merges, ADispatchAnswerWithAnUnknownStatusIsLogged) {
  registerThisRepo();
  ASSERT_FALSE(control("POST", "/sandbox/faults/dispatch",
                       {{"answer", {{"status", "postponed"}, {"message", "try again next week"}}}})
                   .is_null());
  startKep();
  const std::string id = issueThatRests("Rebuild the settings [split]", "done");
  const Strings slices = slicesOf("Split into ", activities(id));
  ASSERT_EQ(slices.size(), 2u);
  // The relay's sentence, once per slice; neither is built here nor reported as unplaced.
  const std::string log = startLog();
  size_t lines = 0;
  for (size_t at = log.find(" [scheduler] try again next week\n"); at != std::string::npos;
       at = log.find(" [scheduler] try again next week\n", at + 1)) {
    ++lines;
  }
  EXPECT_EQ(lines, slices.size()) << log;
  for (const auto& slice : slices) EXPECT_FALSE(job(slice).has_value());
  for (const auto& said : activities(id)) EXPECT_EQ(said.find("Some slices couldn't be placed"), std::string::npos);
}

// ---- Splits.

TEST_F(Merges, ASplitDispatchesBothSlicesAndFinishesTheIssue) {
  registerThisRepo();
  startKep();
  const std::string id = issueThatRests("Rebuild the settings [split]", "done");
  EXPECT_EQ(job(id)->History, (Strings{"architect:split"}));
  const auto said = activities(id);
  const Strings slices = slicesOf("Split into ", said);
  ASSERT_EQ(slices.size(), 2u) << ::testing::PrintToString(said);
  // Both went through the relay: each came back as a delegation without an agent session.
  Strings dispatched;
  for (const auto& e : control("GET", "/sandbox/events").value("events", json::array())) {
    if (e.value("kind", "") == "delegated" && e.value("agentSessionId", "").empty()) {
      dispatched.push_back(e.value("issue", ""));
    }
  }
  EXPECT_EQ(dispatched, slices);
  for (const auto& s : slices) EXPECT_TRUE(waitFor([&] { return job(s).has_value(); })) << s;
}

TEST_F(Merges, ASplitThatKeepsTheIssueGoesOnWithIt) {
  registerThisRepo();
  startKep();
  const std::string id = issueThatRests("Rebuild the settings [split-self]", "in_pr");
  EXPECT_EQ(job(id)->History,
            (Strings{"architect:split", "architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  const Strings slices = slicesOf("Split into ", activities(id));
  ASSERT_EQ(slices.size(), 2u);
  EXPECT_EQ(slices[0], id);
  Strings dispatched;
  for (const auto& e : control("GET", "/sandbox/events").value("events", json::array())) {
    if (e.value("kind", "") == "delegated" && e.value("agentSessionId", "").empty()) {
      dispatched.push_back(e.value("issue", ""));
    }
  }
  EXPECT_EQ(dispatched, (Strings{slices[1]}));
}

TEST_F(Merges, ARefusedDispatchBuildsTheSlicesHere) {
  registerThisRepo();
  ASSERT_FALSE(control("POST", "/sandbox/faults/dispatch", {{"httpStatus", 503}, {"error", "dispatch is down"}})
                   .is_null());
  startKep();
  const std::string id = issueThatRests("Rebuild the settings [split]", "done");
  const Strings slices = slicesOf("Split into ", activities(id));
  ASSERT_EQ(slices.size(), 2u);
  for (const auto& s : slices) {
    EXPECT_TRUE(waitFor([&] { return job(s).has_value(); })) << s;
    EXPECT_NE(startLog().find("[scheduler] dispatching " + s + ": "), std::string::npos);
  }
  EXPECT_NE(startLog().find("split of " + id), std::string::npos);
}

TEST_F(Merges, UnresolvedSlicesAreReportedInOneNotice) {
  // The one repository builds another team and takes VEL's work only by its label: the
  // parent carries the label, its slices do not, so the relay can place neither slice.
  ASSERT_FALSE(control("POST", "/sandbox/repos",
                       {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"OPS"}}, {"defaultFor", json::array()}})
                   .is_null());
  startKep();
  const std::string id = newIssue("Rebuild the settings [split]");
  ASSERT_FALSE(control("POST", "/sandbox/issues/" + id + "/labels", {{"add", {"repo/app"}}}).is_null());
  ASSERT_TRUE(delegate(id));
  ASSERT_TRUE(waitStatus(id, "done"));
  // The notice is posted just after the status is stored: waited for, bounded.
  auto noticesIn = [](const Strings& said) {
    return std::count_if(said.begin(), said.end(), [](const std::string& s) {
      return s.rfind("Some slices couldn't be placed in a repo:\n- ", 0) == 0;
    });
  };
  Strings said;
  EXPECT_TRUE(waitFor([&] { return noticesIn(said = activities(id)) > 0; }));
  const Strings slices = slicesOf("Split into ", said);
  ASSERT_EQ(slices.size(), 2u);
  for (const auto& s : said) {
    if (s.rfind("Some slices couldn't be placed in a repo:\n- ", 0) == 0) {
      EXPECT_EQ(text::split(s, "\n- ").size(), 3u) << s;
    }
  }
  EXPECT_EQ(noticesIn(said), 1);
  for (const auto& s : slices) EXPECT_FALSE(job(s).has_value()) << s << " is built nowhere until the owner acts";
}

// ---- Project planning.

TEST_F(Merges, ProjectPlanningAsksAndRestartsWithTheQuotedAnswer) {
  registerThisRepo();
  startKep();
  const std::string name = "Checkout revamp [ask]";
  json project = control("POST", "/sandbox/projects", {{"name", name}, {"teams", {"VEL"}}});
  const std::string pid = project.value("id", "");
  ASSERT_FALSE(pid.empty());
  ASSERT_FALSE(control("POST", "/sandbox/projects/" + pid + "/plan", json::object()).is_null());
  ASSERT_TRUE(waitStatus(pid, "waiting_input"));
  auto paused = job(pid);
  // The owner answers two hours later, typing the project id in capitals.
  store::Store::Open(config_.StateDir)->Update(paused->ID, {.PausedAt = paused->PausedAt - std::chrono::hours(2)});
  const std::string answer = "Yes, behind a flag.\nKeep the old page for a week.";
  auto out = kep({"answer", text::upper(pid), answer});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_TRUE(waitStatus(pid, "done"));
  EXPECT_EQ(job(pid)->History, (Strings{"architect:needs_input", "architect:split"}));

  Strings prompts;
  for (const auto& c : calls()) {
    if (c.Prompt.rfind("You are the architect stage of the agent pipeline, planning", 0) == 0) prompts.push_back(c.Prompt);
  }
  ASSERT_EQ(prompts.size(), 2u);
  const std::string key = "proj-" + pid.substr(0, 8);
  brief::Input in{.Worktree = config_.WorktreesDir + "/" + key, .Branch = workspace::BranchName(key, name)};
  const std::string plan = brief::Project(name, project.value("url", ""), in);
  EXPECT_EQ(prompts[0], plan);
  EXPECT_EQ(prompts[1], plan + "\n\nThe owner answered your earlier questions:\n\n> " + answer);
}

TEST_F(Merges, AProjectArchitectReportingReadyFails) {
  startKep();
  json project = control("POST", "/sandbox/projects", {{"name", "Small thing [ready]"}, {"teams", {"VEL"}}});
  const std::string pid = project.value("id", "");
  ASSERT_FALSE(control("POST", "/sandbox/projects/" + pid + "/plan", json::object()).is_null());
  ASSERT_TRUE(waitStatus(pid, "failed"));
  EXPECT_EQ(job(pid)->Note, "The project reads as one piece of work; I wrote no slices.");
  EXPECT_EQ(job(pid)->History, (Strings{"architect:ready"}));
}

}  // namespace
}  // namespace kep::e2e::testing
