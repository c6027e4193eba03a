// Project planning and slices: the architect's split is handed to the relay slice by slice,
// built here when the relay can't take it, and the parent settled. Against kep-sandbox in
// this process, with the sandbox's agent planning real projects.

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "kep/protocol/json.h"
#include "sandbox_orchestrator.h"

namespace kep::orchestrator::testing {
namespace {

namespace fs = std::filesystem;

// Fixture for the split tests. Its helpers register the building repository, read an issue through
// the orchestrator's own Linear client, and count how often the sandbox saw an identifier
// delegated.
class Slices : public SandboxOrchestrator {
 protected:
  // acme/app builds every VEL issue, so the relay can place VEL slices.
  void registerRepo() {
    // Declares acme/app as verified and as the default for VEL, so the relay has a machine for
    // every VEL slice. Tests that want slices left unplaced skip this and register another team
    // instead.
    control("POST", "/sandbox/repos",
            {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL"}}, {"defaultFor", {"VEL"}}, {"verified", true}});
  }
  linear::Issue readIssue(const std::string& id) {
    // A failed read only records a non-fatal expectation naming the id. The default Issue is
    // returned so the test still reaches enqueueSlices, which takes its address.
    auto issue = linear_->Issue(ctx_, id);
    EXPECT_TRUE(issue.has_value()) << id;
    return issue.value_or(linear::Issue{});
  }
  int delegatedCount(const std::string& id) {
    // std::count compares whole strings, so this is the number of delegated events naming exactly
    // this identifier; 0 means the relay never handed it to any machine.
    auto all = delegatedEvents();
    return static_cast<int>(std::count(all.begin(), all.end(), id));
  }
};

TEST_F(Slices, ASplitDispatchesEverySliceAndFinishesTheParent) {
  registerRepo();
  const std::string parent = newIssue("Too big for one pull request");
  const std::string a = newIssue("First half");
  const std::string b = newIssue("Second half");
  // The parent gets an agent session from a real delegation, so the split sentence has a session
  // to be posted to and activities(parent) can read it back.
  auto made = addJob(parent, "running", {.AgentSessionID = delegate(parent)});
  auto issue = readIssue(parent);

  // b is passed lowercased. Expecting b to be delegated once under its own spelling means the
  // orchestrator has to match identifiers regardless of case.
  orch_->enqueueSlices(ctx_, made, &issue, {a, text::lower(b)});

  // Checked right after the call returns: placing the slices and settling the parent both finish
  // inside enqueueSlices.
  EXPECT_EQ(job(made.ID).Status, "done");
  EXPECT_EQ(delegatedCount(a), 1);
  EXPECT_EQ(delegatedCount(b), 1);
  // The relay's sentence: the machine it chose, the repository and why.
  EXPECT_TRUE(logs_->contains("[scheduler] " + a + " goes to e2e (acme/app, "));
  // The relay builds them, not this machine directly: nothing queued here.
  EXPECT_FALSE(store_->ByRef(store::kIssue, a).has_value());
  // The sentence names the slices in the order they were given, joined by ", ".
  auto said = activities(parent);
  EXPECT_NE(std::find(said.begin(), said.end(), "Split into " + a + ", " + b + ". They'll run in dependency order."),
            said.end());
}

TEST_F(Slices, AnIssueThatIsOneOfItsSlicesGoesOn) {
  registerRepo();
  const std::string parent = newIssue("Keeps the first slice itself");
  const std::string other = newIssue("The other slice");
  auto made = addJob(parent, "running");
  auto issue = readIssue(parent);

  // The parent names itself as a slice. It must keep running and must not be delegated; only the
  // other slice goes to the relay.
  orch_->enqueueSlices(ctx_, made, &issue, {parent, other});

  EXPECT_EQ(job(made.ID).Status, "running");
  EXPECT_EQ(delegatedCount(parent), 0);
  EXPECT_EQ(delegatedCount(other), 1);
  EXPECT_TRUE(logs_->contains("Split into " + parent + ", " + other + ". They'll run in dependency order."));
}

TEST_F(Slices, ARelayThatRefusesTheDispatchLeavesEverySliceToBeBuiltHere) {
  registerRepo();
  // From here on the sandbox answers every dispatch with 503 and this message. Each slice must
  // then fall back to a local queued job, with the relay's refusal in the log.
  control("POST", "/sandbox/faults/dispatch", {{"httpStatus", 503}, {"error", "dispatch is down"}});
  const std::string parent = newIssue("Split while the relay can't route");
  const std::string a = newIssue("Slice one");
  const std::string b = newIssue("Slice two");
  auto made = addJob(parent, "running");
  auto issue = readIssue(parent);

  orch_->enqueueSlices(ctx_, made, &issue, {a, b});

  for (const std::string& id : {a, b}) {
    SCOPED_TRACE(id);
    auto local = store_->ByRef(store::kIssue, id);
    ASSERT_TRUE(local.has_value());
    EXPECT_EQ(local->Status, "queued");
    EXPECT_EQ(delegatedCount(id), 0);
    EXPECT_TRUE(logs_->contains("[scheduler] dispatching " + id + ": "));
    EXPECT_TRUE(logs_->contains("; building it here"));
    EXPECT_TRUE(logs_->contains("[scheduler] queued " + id + " (split of " + parent + ")"));
  }
  // Building a slice here still takes a lease from the relay, so the lease list must mention slice
  // a.
  json leases = control("GET", "/sandbox/leases");
  EXPECT_NE(leases.dump().find(a), std::string::npos) << leases.dump();
  EXPECT_EQ(job(made.ID).Status, "done");
}

TEST_F(Slices, UnresolvedSlicesAreReportedInOneNotice) {
  // The one registered repository builds another team, so the relay can place neither slice.
  control("POST", "/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"OPS"}}, {"defaultFor", json::array()}});
  const std::string parent = newIssue("Split with nowhere to go");
  const std::string a = newIssue("Orphan one");
  const std::string b = newIssue("Orphan two");
  auto made = addJob(parent, "running");
  auto issue = readIssue(parent);

  orch_->enqueueSlices(ctx_, made, &issue, {a, b});

  auto said = comments(parent);
  // Exactly one comment is posted, however many slices failed.
  ASSERT_EQ(said.size(), 1u);
  const std::string& notice = said[0];
  EXPECT_NE(notice.find("Some slices couldn't be placed in a repo:\n- "), std::string::npos) << notice;
  // One header line plus one "- " line per slice. For two slices that gives 2 newlines, and
  // splitting on "\n- " gives 3 parts: the header and two bullets.
  EXPECT_EQ(std::count(notice.begin(), notice.end(), '\n'), 2) << notice;
  EXPECT_EQ(text::split(notice, "\n- ").size(), 3u) << notice;
  EXPECT_EQ(job(made.ID).Status, "done");
  EXPECT_FALSE(store_->ByRef(store::kIssue, a).has_value());
}

// What the agent and the relay hand back is outside input: refused or logged on one line.
TEST_F(Slices, BadSliceIdentifiersAndUnknownDispatchAnswersAreLoggedOnOneLine) {
  // The relay's answer carries a newline followed by text that looks like a scheduler log line. It
  // must come out as one flattened log line, with the newline turned into a space.
  control("POST", "/sandbox/faults/dispatch",
          {{"answer", {{"status", "postponed"}, {"message", "line one\n[scheduler] forged line"}}}});
  const std::string parent = newIssue("Split by a sloppy architect");
  const std::string good = newIssue("The one real slice");
  auto made = addJob(parent, "running");
  auto issue = readIssue(parent);
  // "VEL-" plus 296 sevens gives a 300-character candidate, which must be refused as an
  // identifier.
  const std::string long_one = "VEL-" + std::string(296, '7');

  // Of five candidates, four are skipped: one with a space, the empty one, the over-long one and
  // the path-like one. Only good is delegated and named in the split sentence.
  orch_->enqueueSlices(ctx_, made, &issue, {"vel 6", "", long_one, "../" + good, good});

  EXPECT_EQ(logCount("is not an issue identifier; skipped"), 4);
  EXPECT_TRUE(logs_->contains("[scheduler] line one [scheduler] forged line"));
  for (const auto& line : logs_->lines()) {
    EXPECT_EQ(line.find('\n'), std::string::npos) << line;
    // Caps every captured line. This keeps the 300-character identifier from being logged in a way
    // that pushes a line past 400 characters.
    EXPECT_LT(line.size(), 400u) << line.substr(0, 60);
  }
  EXPECT_TRUE(logs_->contains("Split into " + good + ". They'll run in dependency order."));
  EXPECT_EQ(job(made.ID).Status, "done");
}

// Whatever the relay answers but `unresolved` is logged as its own sentence; `unresolved`
// reaches the owner instead.
TEST_F(Slices, EveryDispatchAnswerButUnresolvedLogsTheRelaysMessage) {
  // Each case sets the relay's dispatch answer and expects one log sentence built from it.
  struct Case {
    std::string status;
    std::string message;  // empty: the relay gave none, and the status is logged instead
  };
  const std::vector<Case> cases = {
      {"dispatched", "the slice goes to acme/app"},
      {"queued", "the slice waits for its machine"},
      {"held", "the slice is being built by devbox:app"},
      {"postponed", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    control("POST", "/sandbox/faults/dispatch", {{"answer", {{"status", c.status}, {"message", c.message}}}});
    const std::string parent = newIssue("Split, answered " + c.status);
    const std::string slice = newIssue("A slice");
    auto made = addJob(parent, "running");
    auto issue = readIssue(parent);
    // Each case gets a fresh capture, so the single expected line is counted against this case's
    // output only.
    logs_.reset();
    logs_ = std::make_unique<kep::testing::LogCapture>();
    auto placed = orch_->enqueueSlices(ctx_, made, &issue, {slice});
    ASSERT_TRUE(placed.has_value());
    // With a message, the line is "[scheduler] " followed by the message. Without one, the status
    // is quoted after the slice: for a slice VEL-9 answered postponed, the line is `[scheduler]
    // VEL-9: "postponed"`.
    const std::string want =
        c.message.empty() ? "[scheduler] " + slice + ": \"" + c.status + "\"" : "[scheduler] " + c.message;
    auto lines = logs_->lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), want), 1) << want;
    // Only an `unresolved` answer produces a comment for the owner; none of these answers may.
    EXPECT_TRUE(comments(parent).empty());
  }
}

// Slices the relay can neither take nor lease (it can't be reached) are no split at all: the
// parent neither finishes nor announces slices, it crashes (and is retried), and its retry
// places them and settles it; the planning isn't run again.
TEST_F(Slices, SlicesThatCannotBePlacedCrashTheParentAndItsRetryPlacesThem) {
  registerRepo();
  relay::Client unreachable("http://127.0.0.1:1", token_);  // nothing listens there
  // Shares the fixture's store, Linear and GitHub clients but talks to the dead relay. The failed
  // placement and the later retry through orch_ therefore see the same job row.
  Orchestrator offline(config_, *store_, *linear_, *github_, unreachable);
  // Runs once for an issue parent and once for a project parent. The project parent uses a fixed
  // id and has no Linear issue, so nullptr is passed in its place.
  for (const std::string& kind : {std::string(store::kIssue), std::string(store::kProject)}) {
    SCOPED_TRACE(kind);
    logs_.reset();
    logs_ = std::make_unique<kep::testing::LogCapture>();
    const bool project = kind == store::kProject;
    const std::string parent =
        project ? "9f3a61c2-77aa-4c1e-b0de-0123456789ab" : newIssue("Split while the relay is down");
    const std::string a = newIssue("Slice one of " + kind);
    const std::string b = newIssue("Slice two of " + kind);
    auto made = addJob(parent, "running", {}, kind);
    std::optional<linear::Issue> issue;
    if (!project) issue = readIssue(parent);

    auto placed = offline.enqueueSlices(ctx_, made, issue ? &*issue : nullptr, {a, b});
    ASSERT_FALSE(placed.has_value());
    // The error names the slices it could not place, joined by ", ", before the cause.
    EXPECT_TRUE(text::startsWith(placed.error().message(), "placing " + a + ", " + b + ": "))
        << placed.error().message();
    EXPECT_EQ(job(made.ID).Status, "running");
    EXPECT_EQ(logCount("Split into"), 0);
    EXPECT_FALSE(store_->ByRef(store::kIssue, a).has_value());
    EXPECT_EQ(delegatedCount(a) + delegatedCount(b), 0);

    // The retry, with the relay back.
    const size_t agent_runs_before = logCount("[claude] start");
    // The retry goes through orch_, whose relay works. It has to place the slices recorded by the
    // failed attempt, since no agent is run.
    auto again = project ? orch_->runProject(ctx_, made.ID) : orch_->runIssue(ctx_, made.ID);
    ASSERT_TRUE(again.has_value()) << again.error().message();
    EXPECT_EQ(job(made.ID).Status, "done");
    EXPECT_EQ(delegatedCount(a), 1);
    EXPECT_EQ(delegatedCount(b), 1);
    EXPECT_EQ(logCount("Split into " + a + ", " + b + ". They'll run in dependency order."), 1);
    EXPECT_EQ(static_cast<size_t>(logCount("[claude] start")), agent_runs_before) << "no agent ran again";
    // Once placed, the job's stored slice list is cleared, so reading that key gives an empty
    // string.
    EXPECT_EQ(store_->Get("job." + std::to_string(made.ID) + ".slices"), "");
  }
}

// A split that names nothing usable must not declare the parent finished.
TEST_F(Slices, ASplitWithNoUsableSliceFailsTheParent) {
  const std::string parent = newIssue("Split into nonsense");
  auto made = addJob(parent, "running");
  auto issue = readIssue(parent);

  // Neither candidate is usable, so the parent fails with a fixed note. Nothing is delegated and
  // nothing is queued locally.
  orch_->enqueueSlices(ctx_, made, &issue, {"vel 6", ""});

  auto after = job(made.ID);
  EXPECT_EQ(after.Status, "failed");
  EXPECT_EQ(after.Note, "the split named no usable slice identifiers");
  EXPECT_TRUE(delegatedEvents().empty());
  EXPECT_TRUE(store_->List({"queued"}).empty());
}

TEST_F(Slices, ProjectReposReadsTheStoredListAndIgnoresAnythingElse) {
  protocol::RepoInfo app{.Repo = "acme/app", .Alias = "app", .Teams = {"VEL"}};
  protocol::RepoInfo api{.Repo = "acme/api", .Alias = "api", .Teams = {"API"}};
  const std::string good = "[" + protocol::encode(app) + "," + protocol::encode(api) + "]";
  struct Case {
    std::string value;
    size_t want;
    bool logged;
  };
  // The empty value, and an empty array, give no repos and no log line. Bad JSON, an object, an
  // array of numbers, or an entry whose repo is a number each give no repos and exactly one log
  // line naming the key.
  const Case cases[] = {
      {"", 0, false},        {good, 2, false},          {"[]", 0, false},  {"not json", 0, true},
      {"{\"repo\":\"acme/app\"}", 0, true}, {"[1,2]", 0, true}, {"[{\"repo\":7}]", 0, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    // Every case has its own key (proj0, proj1, …), so each log count only sees lines about that
    // case.
    const std::string id = "proj" + std::to_string(n++);
    store_->Set("project." + id + ".repos", c.value);
    const int before = logCount("project." + id + ".repos");
    auto repos = orch_->projectRepos(id);
    EXPECT_EQ(repos.size(), c.want);
    EXPECT_EQ(logCount("project." + id + ".repos") - before, c.logged ? 1 : 0);
  }
  store_->Set("project.p.repos", good);
  auto repos = orch_->projectRepos("p");
  // The stored order is kept and each entry's teams are decoded, not just its repo.
  ASSERT_EQ(repos.size(), 2u);
  EXPECT_EQ(repos[1].Repo, "acme/api");
  EXPECT_EQ(repos[1].Teams, std::vector<std::string>{"API"});
}

// Adds helpers that create a sandbox project and build the runner results a scripted agent hands
// back.
class Projects : public Slices {
 protected:
  std::string newProject(const std::string& name) {
    json p = control("POST", "/sandbox/projects", {{"name", name}, {"teams", {"VEL"}}});
    // Yields an empty id when the sandbox answer is not an object; callers that need a project
    // assert it is non-empty.
    return p.is_object() ? p.value("id", "") : "";
  }
  static runner::Run result(const std::string& outcome, const std::string& summary,
                            const std::vector<std::string>& slices = {}) {
    runner::Result r;
    r.Outcome = outcome;
    r.Summary = summary;
    // The slices carry no repo, leaving the choice of repository to placement.
    for (const auto& s : slices) r.Slices.push_back({.Issue = s, .Repo = ""});
    runner::Run run;
    run.Result = r;
    run.SessionID = "5b4c1d52-6f0e-4a39-9d51-4f1a3f2b7c10";
    return run;
  }
  // Only Err is set, standing for an agent run that produced no result.
  static runner::Run failedRun(const std::string& err) {
    runner::Run run;
    run.Err = err;
    return run;
  }
};

// The whole road with the sandbox's agent: it creates two slices, which the relay places.
TEST_F(Projects, PlanningSplitsTheProjectPlacesTheSlicesAndCleansUp) {
  registerRepo();
  ::setenv("LINEAR_TEAM_KEY", "VEL", 1);
  const std::string project = newProject("Billing v2");
  ASSERT_FALSE(project.empty());
  protocol::RepoInfo app{.Repo = "acme/app", .Alias = "app", .Teams = {"VEL"}, .DefaultFor = {"VEL"}};
  store_->Set("project." + project + ".repos", "[" + protocol::encode(app) + "]");
  auto lease = relay_->Claim(ctx_, "PROJECT:" + project);
  ASSERT_TRUE(lease.has_value() && lease->Granted);
  auto made = addJob(project, "running", {}, store::kProject);

  auto ran = orch_->runProject(ctx_, made.ID);
  ASSERT_TRUE(ran.has_value()) << ran.error().message();

  auto after = job(made.ID);
  EXPECT_EQ(after.Status, "done") << after.Note;
  EXPECT_EQ(after.History, std::vector<std::string>{"architect:split"});
  // The planning run is on record for `kep show` and `kep logs`.
  auto runs = store_->StageRuns(made.ID);
  ASSERT_EQ(runs.size(), 1u);
  EXPECT_EQ(runs[0].Stage, "architect");
  EXPECT_EQ(runs[0].Outcome, "split");
  EXPECT_EQ(runs[0].Reason, "first");
  // The run name is "proj-", then the first 8 characters of the project id, then "-architect-".
  EXPECT_TRUE(text::startsWith(runs[0].RunName, "proj-" + project.substr(0, 8) + "-architect-")) << runs[0].RunName;
  EXPECT_TRUE(logs_->contains("Planning project **Billing v2**."));
  auto placed = delegatedEvents();
  EXPECT_EQ(placed.size(), 2u);
  EXPECT_TRUE(logs_->contains("Split into " + text::join(placed, ", ") + "."));
  // On success the project's worktree, named after the first 8 characters of its id, is removed.
  // The failure test below expects it to remain.
  EXPECT_FALSE(fs::exists(fs::path(config_.WorktreesDir) / ("proj-" + project.substr(0, 8))));
  EXPECT_EQ(control("GET", "/sandbox/leases").dump().find(project), std::string::npos);
}

// Planning that ends without slices fails the job with what the agent said; nothing is
// cleaned up, so the owner can look.
TEST_F(Projects, PlanningWithoutSlicesFailsWithTheSummaryOrTheError) {
  struct Case {
    runner::Run run;
    std::string note;
  };
  // An outcome other than split, or a split with no slices, fails with the agent's summary.
  // Unusable slice names fail with a fixed note, and an agent error fails with that error.
  const Case cases[] = {
      {result("ready", "Planned it as one piece of work."), "Planned it as one piece of work."},
      {result("split", "Split into nothing."), "Split into nothing."},
      {result("split", "Split badly.", {"vel 1", ""}), "the architect named no usable slice identifiers"},
      {failedRun("agent exited with status 1"), "agent exited with status 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.note);
    const std::string project = newProject("Project for " + c.note);
    auto made = addJob(project, "running", {}, store::kProject);
    std::string dir;
    // Records the directory the agent ran in, so the test can check the worktree survives the
    // failure.
    orch_->setAgent([&](const Context&, const runner::Request& req) {
      dir = req.Dir;
      return c.run;
    });

    auto ran = orch_->runProject(ctx_, made.ID);
    ASSERT_TRUE(ran.has_value()) << ran.error().message();

    auto after = job(made.ID);
    EXPECT_EQ(after.Status, "failed");
    EXPECT_EQ(after.Note, c.note);
    EXPECT_TRUE(logs_->contains("Project planning didn't produce slices: " + c.note));
    EXPECT_EQ(fs::path(dir).filename(), "proj-" + project.substr(0, 8));
    EXPECT_TRUE(fs::exists(dir));
    EXPECT_TRUE(delegatedEvents().empty());
  }
}

// The architect asks (no team to put slices in); the owner answers with `kep answer` and the
// project id in capitals. A late answer restarts planning with the answer quoted after the
// brief; a prompt one resumes the paused conversation.
TEST_F(Projects, AQuestionIsAnsweredFromTheCommandLineAndPlanningGoesOnWithTheAnswer) {
  registerRepo();
  struct Case {
    const char* name;
    std::chrono::minutes answered_after;
    bool resumes;
  };
  // One answer comes 56 minutes after the question and must restart planning. The other comes
  // after 5 minutes and must resume the paused session.
  const Case cases[] = {{"late answer", std::chrono::minutes(56), false},
                        {"prompt answer", std::chrono::minutes(5), true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::unsetenv("LINEAR_TEAM_KEY");
    orch_->setClock([] { return std::chrono::system_clock::now(); });
    orch_->setAgent([](const Context& run_ctx, const runner::Request& req) { return runner::Stage(run_ctx, req); });
    const std::string project = newProject(std::string("Asks first, ") + c.name);
    auto made = addJob(project, "running", {}, store::kProject);

    auto asked = orch_->runProject(ctx_, made.ID);
    ASSERT_TRUE(asked.has_value()) << asked.error().message();
    auto paused = job(made.ID);
    ASSERT_EQ(paused.Status, "waiting_input") << paused.Note;
    EXPECT_EQ(paused.Override, "architect");
    ASSERT_FALSE(paused.SessionID.empty());
    // Nobody else can see a project's questions: the log must carry them whole.
    EXPECT_TRUE(logs_->contains("[scheduler] project " + project +
                                " asks: 1. Which Linear team should the slices be created in?"));

    // The answer arrives through the inbox while signed out, so the tick only delivers it.
    const auto answered_at = std::chrono::system_clock::now() + c.answered_after;
    orch_->setClock([answered_at] { return answered_at; });
    const std::string answer = "Use the VEL team.\nIts key is VEL.";
    // The answer is filed under the upper-cased project id, so delivery has to match ids
    // regardless of case.
    ASSERT_TRUE(store_->AddInbox(text::upper(project), "answer", answer, "cli").has_value());
    store_->Set("relay.token", "");
    orch_->tick(ctx_);
    // The token is restored before planning goes on, so the split's slices can be placed through
    // the relay.
    store_->Set("relay.token", token_);
    // Delivering the answer moves the paused job back to queued.
    ASSERT_EQ(job(made.ID).Status, "queued");

    runner::Request seen;
    orch_->setAgent([&](const Context&, const runner::Request& req) {
      seen = req;
      return result("split", "Two slices.", {newIssue("Slice A of " + project), newIssue("Slice B of " + project)});
    });
    auto planned = orch_->runProject(ctx_, made.ID);
    ASSERT_TRUE(planned.has_value()) << planned.error().message();

    if (c.resumes) {
      EXPECT_EQ(seen.Resume, paused.SessionID);
      EXPECT_EQ(seen.Prompt.find("The owner answered your earlier questions"), std::string::npos);
      // A resumed run's prompt is only the answer wrapped by brief::Resume, with no restated
      // brief.
      EXPECT_EQ(seen.Prompt, brief::Resume(answer));
    } else {
      EXPECT_EQ(seen.Resume, "");
      // The restarted prompt ends with the answer after a blank line and a heading. Only its first
      // line gets "> ": "> Use the VEL team.\nIts key is VEL.".
      EXPECT_TRUE(text::endsWith(seen.Prompt, "\n\nThe owner answered your earlier questions:\n\n> Use the VEL team.\n"
                                              "Its key is VEL."))
          << seen.Prompt;
      EXPECT_NE(seen.Prompt.find(std::string("Asks first, ") + c.name), std::string::npos);
    }
    EXPECT_EQ(job(made.ID).Status, "done");
    // The pause and the split are both on record, in that order.
    EXPECT_EQ(job(made.ID).History, (std::vector<std::string>{"architect:needs_input", "architect:split"}));
  }
}

TEST_F(Projects, AProjectStoppedWhileItsArchitectRunsStaysStopped) {
  const std::string project = newProject("Stopped mid-plan");
  auto made = addJob(project, "running", {}, store::kProject);
  // The job's context is a child of ctx_, so the agent can cancel it alone, as a stop would.
  auto [job_ctx, cancel] = withCancel(ctx_);
  orch_->setAgent([&, cancel = cancel](const Context&, const runner::Request&) {
    // What a stop does: the status first, then the job's context.
    store_->Update(made.ID, {.Status = std::string(store::kStopped), .Note = "stopped from cli"});
    cancel();
    return failedRun("context canceled");
  });

  // The cancelled run is not an error for the scheduler. The stop's status and note stay as
  // written, and no stage enters History.
  auto ran = orch_->runProject(job_ctx, made.ID);
  ASSERT_TRUE(ran.has_value());
  auto after = job(made.ID);
  EXPECT_EQ(after.Status, "stopped");
  EXPECT_TRUE(after.History.empty());
}

TEST_F(Projects, AProjectIdThatIsNotAPlainIdentifierFailsBeforeAnythingRuns) {
  // A project id with path parts is refused before any agent runs or any directory is made; the
  // worktrees folder must not even exist afterwards.
  auto made = addJob("../../etc", "running", {}, store::kProject);
  bool ran_agent = false;
  orch_->setAgent([&](const Context&, const runner::Request&) {
    ran_agent = true;
    return runner::Run{};
  });
  auto ran = orch_->runProject(ctx_, made.ID);
  ASSERT_TRUE(ran.has_value());
  EXPECT_FALSE(ran_agent);
  EXPECT_EQ(job(made.ID).Status, "failed");
  EXPECT_EQ(job(made.ID).Note, "project id \"../../etc\" is not a plain identifier");
  EXPECT_FALSE(fs::exists(config_.WorktreesDir));
}

}  // namespace
}  // namespace kep::orchestrator::testing
