// The roads a delegated issue can take through `kep start`: returns, retries, questions,
// blockers, stops. Each road runs the real binary against the sandbox, and every prompt the
// agent stand-in receives is checked against the brief kep must build for it.

#include <signal.h>

#include <cerrno>

#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "start_world.h"
#include "support/notices.h"

namespace kep::e2e::testing {
namespace {

using Strings = std::vector<std::string>;

// One call the road must make: a stage brief with why it runs, or (stage empty) the
// runner's follow-up call into the conversation before it.
struct Call {
  std::string stage;
  std::string reason = "first";
  std::string problem = "";
  std::string answer = "";
};
const Call kFollowUp{""};

std::string withId(std::string text, const std::string& id) {
  for (auto at = text.find("{id}"); at != std::string::npos; at = text.find("{id}")) text.replace(at, 4, id);
  return text;
}

class Roads : public StartWorld {
 protected:
  // True once the issue's session has been told `line`: an ending is told just after the job's
  // status is stored, so it may not be there yet when the status is.
  bool eventuallySaid(const std::string& id, const std::string& line) {
    return waitFor([&] {
      const auto said = activities(id);
      return std::find(said.begin(), said.end(), line) != said.end();
    });
  }
  // Checks every call the stand-in received for the issue against `want`, in order.
  void checkCalls(const std::string& id, const std::string& title, const std::vector<Call>& want) {
    auto got = calls(id);
    ASSERT_EQ(got.size(), want.size()) << "calls for " << id << "\nlog:\n" << startLog();
    for (std::size_t i = 0; i < want.size(); ++i) {
      SCOPED_TRACE("call " + std::to_string(i + 1) + " (" + (want[i].stage.empty() ? "follow-up" : want[i].stage) +
                   ")");
      if (want[i].stage.empty()) {
        ASSERT_GT(i, 0u);
        EXPECT_TRUE(got[i].followUp()) << got[i].Prompt;
        EXPECT_EQ(got[i].Resumed, got[i - 1].Session);
        continue;
      }
      EXPECT_EQ(got[i].Resumed, "") << "a stage brief starts a new conversation";
      EXPECT_EQ(got[i].Agent, "kep-" + want[i].stage);
      EXPECT_EQ(got[i].Prompt,
                expectedBrief(id, title, want[i].stage,
                              {.Reason = want[i].reason, .Problem = withId(want[i].problem, id),
                               .OwnerAnswer = want[i].answer}));
    }
  }
  // Waits until the issue's job has recorded `entry` in its history.
  bool waitHistory(const std::string& id, const std::string& entry) {
    return waitFor([&] {
      auto j = job(id);
      return j && std::find(j->History.begin(), j->History.end(), entry) != j->History.end();
    });
  }
};

// ---- Roads that end by themselves: a table.

struct Road {
  const char* name;
  std::string title;
  Strings env;
  std::string status;
  Strings history;
  std::string note;  // {id} stands for the issue's identifier
  int returns;
  std::vector<Call> calls;
};

void PrintTo(const Road& road, std::ostream* os) { *os << road.name; }

const std::string kNoResult = "the previous run ended without a structured result (Done.)";
const std::string kStillInProgress = "expected state In Review, found In Progress";
const std::string kSameFindings =
    "the same findings came back twice: Missing note in the change file | Test plan step 2 fails: the diff shows a "
    "stray file";

std::vector<Road> roads() {
  return {
      {"QADefectsOnceThenPassing", "Add a status page [qa-defects-once]", {}, "in_pr",
       {"architect:ready", "developer:built", "qa:defects", "developer:built", "qa:passed", "reviewer:clean"}, "", 1,
       {{"architect"}, {"developer"}, {"qa"}, {"developer", "qa_defects"}, {"qa"}, {"reviewer"}}},
      {"SameFindingsTwiceFail", "Add a status page [qa-defects]", {}, "failed",
       {"architect:ready", "developer:built", "qa:defects", "developer:built", "qa:defects"}, kSameFindings, 1,
       {{"architect"}, {"developer"}, {"qa"}, {"developer", "qa_defects"}, {"qa"}}},
      {"MaxReturnsExceeded", "Add a status page [qa-defects-once] [changes-once]", {"MAX_RETURNS=1"}, "failed",
       {"architect:ready", "developer:built", "qa:defects", "developer:built", "qa:passed", "reviewer:changes_requested"},
       "1 returns to the developer and it still isn't passing", 1,
       {{"architect"}, {"developer"}, {"qa"}, {"developer", "qa_defects"}, {"qa"}, {"reviewer"}}},
      {"MismatchRetriedThenAccepted", "Add a status page [contradict-once]", {}, "in_pr",
       {"architect:ready", "developer:built", "developer:built", "qa:passed", "reviewer:clean"}, "", 0,
       {{"architect"}, {"developer"}, {"developer", "retry", kStillInProgress}, {"qa"}, {"reviewer"}}},
      {"MismatchedTwiceFails", "Add a status page [contradict]", {}, "failed",
       {"architect:ready", "developer:built", "developer:built"},
       "developer reported \"built\" but " + kStillInProgress, 0,
       {{"architect"}, {"developer"}, {"developer", "retry", kStillInProgress}}},
      {"NoResultThenAResult", "Add a status page [no-result-once:qa]", {}, "in_pr",
       {"architect:ready", "developer:built", "qa:error", "qa:passed", "reviewer:clean"}, "", 0,
       {{"architect"}, {"developer"}, {"qa"}, kFollowUp, {"qa", "retry", kNoResult}, {"reviewer"}}},
      {"NoResultTwiceFails", "Add a status page [no-result-ever:qa]", {}, "failed",
       {"architect:ready", "developer:built", "qa:error", "qa:error"}, "qa produced no result twice: Done.", 0,
       {{"architect"}, {"developer"}, {"qa"}, kFollowUp, {"qa", "retry", kNoResult}, kFollowUp}},
      {"ReviewerBlockedStops", "Add a status page [blocked]", {}, "stopped",
       {"architect:ready", "developer:built", "qa:passed", "reviewer:blocked"},
       "{id} can't pass review on its own: it needs a decision from you.", 0,
       {{"architect"}, {"developer"}, {"qa"}, {"reviewer"}}},
  };
}

class RoadTable : public Roads, public ::testing::WithParamInterface<Road> {};

TEST_P(RoadTable, EndsAsItShould) {
  const Road& road = GetParam();
  const std::string id = newIssue(road.title);
  ASSERT_FALSE(id.empty());
  ASSERT_TRUE(delegate(id));
  startKep(road.env);
  ASSERT_TRUE(waitStatus(id, road.status));
  auto j = job(id);
  ASSERT_TRUE(j.has_value());
  EXPECT_EQ(j->History, road.history);
  EXPECT_EQ(j->Note, withId(road.note, id));
  EXPECT_EQ(j->Returns, road.returns);
  checkCalls(id, road.title, road.calls);

  const auto said = activities(id);
  if (road.status == "failed") {
    EXPECT_TRUE(eventuallySaid(id, kep::testing::FailureNotice(id, j->Note)));
  } else if (road.status == "stopped") {
    EXPECT_TRUE(eventuallySaid(id, "Review can't finish on its own: " + j->Note));
  } else {
    EXPECT_EQ(issueState(id), "In PR");
    if (road.returns > 0) {
      EXPECT_NE(std::find(said.begin(), said.end(), "Starting **developer** (qa defects)."), said.end());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Start, RoadTable, ::testing::ValuesIn(roads()),
                         [](const auto& road) { return std::string(road.param.name); });

// ---- Questions.

TEST_F(Roads, AnAnswerWithinTheWindowResumesThePausedConversation) {
  const std::string title = "Change the export format [ask]";
  const std::string id = newIssue(title);
  ASSERT_TRUE(delegate(id));
  startKep();
  ASSERT_TRUE(waitStatus(id, "waiting_input"));
  auto paused = job(id);
  ASSERT_TRUE(paused.has_value());
  EXPECT_EQ(paused->Override, "architect");
  EXPECT_FALSE(paused->SessionID.empty());
  auto has = [](const Strings& list, const std::string& want) {
    return std::find(list.begin(), list.end(), want) != list.end();
  };
  EXPECT_TRUE(has(labels(id), "needs-input"));

  ASSERT_FALSE(control("POST", "/sandbox/issues/" + id + "/prompt", {{"text", "Keep it for existing users."}})
                   .is_null());
  ASSERT_TRUE(waitStatus(id, "in_pr"));
  auto j = job(id);
  EXPECT_EQ(j->History, (Strings{"architect:needs_input", "architect:ready", "developer:built", "qa:passed",
                                 "reviewer:clean"}));
  EXPECT_FALSE(has(labels(id), "needs-input"));
  EXPECT_TRUE(has(activities(id), "Got it. Resuming the paused session."));
  // An answer from Linear is already on the issue: no comment repeats it.
  for (const auto& c : comments(id)) EXPECT_EQ(c.find("Answer from the owner"), std::string::npos) << c;

  auto got = calls(id);
  ASSERT_EQ(got.size(), 5u) << startLog();
  EXPECT_EQ(got[0].Prompt, expectedBrief(id, title, "architect"));
  EXPECT_EQ(got[1].Resumed, paused->SessionID);
  EXPECT_EQ(got[1].Prompt, brief::Resume("Keep it for existing users."));
  EXPECT_EQ(got[2].Prompt, expectedBrief(id, title, "developer"));
  EXPECT_EQ(got[3].Prompt, expectedBrief(id, title, "qa"));
  EXPECT_EQ(got[4].Prompt, expectedBrief(id, title, "reviewer"));
}

TEST_F(Roads, AnAnswerAfterTheWindowRestartsTheStageWithTheAnswerQuoted) {
  const std::string title = "Change the export format [ask]";
  const std::string id = newIssue(title);
  ASSERT_TRUE(delegate(id));
  startKep();
  ASSERT_TRUE(waitStatus(id, "waiting_input"));
  auto paused = job(id);
  ASSERT_TRUE(paused.has_value());
  // The owner comes back two hours later (the window is 55 minutes).
  store::Store::Open(config_.StateDir)->Update(
      paused->ID, {.PausedAt = paused->PausedAt - std::chrono::hours(2)});

  const std::string answer = "Keep it for existing users.\nChange it for new ones \"only\".";
  auto out = kep({"answer", text::lower(id), answer});
  ASSERT_EQ(out.exit_code, 0) << out.err;
  ASSERT_TRUE(waitStatus(id, "in_pr"));
  EXPECT_EQ(job(id)->History, (Strings{"architect:needs_input", "architect:ready", "developer:built", "qa:passed",
                                       "reviewer:clean"}));
  const auto said = activities(id);
  EXPECT_NE(std::find(said.begin(), said.end(), "Got it. Restarting the stage from its handoff note."), said.end());
  const auto notes = comments(id);
  EXPECT_NE(std::find(notes.begin(), notes.end(), "**Answer from the owner (via cli):**\n\n" + answer), notes.end());

  auto got = calls(id);
  ASSERT_EQ(got.size(), 5u) << startLog();
  EXPECT_EQ(got[1].Resumed, "") << "a restart starts a new conversation";
  EXPECT_NE(got[1].Session, paused->SessionID);
  EXPECT_EQ(got[1].Prompt, expectedBrief(id, title, "architect", {.Reason = "answered", .OwnerAnswer = answer}));
  EXPECT_NE(got[1].Prompt.find("> Keep it for existing users.\n> Change it for new ones \"only\"."),
            std::string::npos);
  EXPECT_EQ(got[2].Prompt, expectedBrief(id, title, "developer"));
}

// ---- Blockers, unhandled states, stops.

TEST_F(Roads, ADeveloperWaitsForAnOpenBlockerUntilAMergeReleasesIt) {
  const std::string blocker = newIssue("Lay the groundwork", "In Progress");
  const std::string title = "Build on the groundwork";
  const std::string id = newIssue(title);
  ASSERT_FALSE(control("POST", "/sandbox/relations", {{"blocker", blocker}, {"blocked", id}}).is_null());
  ASSERT_TRUE(delegate(id));
  startKep();
  ASSERT_TRUE(waitStatus(id, "waiting_deps"));
  EXPECT_EQ(job(id)->Note, "blocked by " + blocker);
  EXPECT_EQ(job(id)->History, (Strings{"architect:ready"}));

  // The blocker's pull request merges: the wait ends and the developer builds.
  std::string branch = text::lower(blocker) + "-lay-the-groundwork";
  ASSERT_FALSE(control("POST", "/sandbox/pulls", {{"repo", "acme/app"}, {"head", branch}, {"base", "main"},
                                                 {"title", "Groundwork"}})
                   .is_null());
  ASSERT_FALSE(control("POST", "/sandbox/pulls/merge", {{"issue", blocker}}).is_null());
  ASSERT_TRUE(waitStatus(id, "in_pr"));
  EXPECT_EQ(job(id)->History, (Strings{"architect:ready", "developer:built", "qa:passed", "reviewer:clean"}));
  const auto said = activities(id);
  EXPECT_EQ(std::count(said.begin(), said.end(), "Waiting for " + blocker + " to be merged before building."), 1);
  auto got = calls(id);
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[1].Prompt, expectedBrief(id, title, "developer"));
}

TEST_F(Roads, AnIssueInAStateKepDoesNotHandleStops) {
  const std::string id = newIssue("Old idea", "Canceled");
  ASSERT_TRUE(delegate(id));
  startKep();
  ASSERT_TRUE(waitStatus(id, "stopped"));
  const std::string reason = "issue is in \"Canceled\", which kep doesn't handle";
  EXPECT_EQ(job(id)->Note, reason);
  EXPECT_TRUE(job(id)->History.empty());
  EXPECT_TRUE(eventuallySaid(id, "Stopped: " + reason + "."));
  EXPECT_TRUE(calls(id).empty());
}

TEST_F(Roads, AStopDuringAStageLeavesNoHistoryAndNoAgent) {
  const std::string title = "Add a status page [hang:developer]";
  const std::string id = newIssue(title);
  ASSERT_TRUE(delegate(id));
  startKep();
  ASSERT_TRUE(waitFor([&] { return calls(id).size() == 2; }));
  auto hanging = calls(id)[1];
  ASSERT_EQ(hanging.Prompt, expectedBrief(id, title, "developer"));
  ASSERT_EQ(::kill(static_cast<pid_t>(hanging.Pid), 0), 0) << "the developer agent runs";

  ASSERT_FALSE(control("POST", "/sandbox/issues/" + id + "/stop", json::object()).is_null());
  ASSERT_TRUE(waitStatus(id, "stopped"));
  EXPECT_TRUE(waitFor([&] { return ::kill(static_cast<pid_t>(hanging.Pid), 0) != 0 && errno == ESRCH; },
                      std::chrono::seconds(30)))
      << "the agent process outlived the stop";
  EXPECT_EQ(job(id)->History, (Strings{"architect:ready"}));
  EXPECT_EQ(calls(id).size(), 2u);
}

}  // namespace
}  // namespace kep::e2e::testing
