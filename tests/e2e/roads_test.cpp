// The roads a delegated issue can take through `kep start`: returns, retries, questions,
// blockers, stops. Each road runs the real binary against the sandbox, and every prompt the
// agent stand-in receives is checked against the brief kep must build for it.

#include <signal.h>

#include <cerrno>

#include "kep/base/text.h"
#include "kep/brief/brief.h"
#include "start_world.h"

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
  ASSERT_FALSE(control("POST", "/sandbox/issues/" + id + "/delegate", json::object()).is_null());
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
    EXPECT_NE(std::find(said.begin(), said.end(), "⛔ Stopped, needs you: " + j->Note), said.end());
  } else if (road.status == "stopped") {
    EXPECT_NE(std::find(said.begin(), said.end(), "Review can't finish on its own: " + j->Note), said.end());
  } else {
    EXPECT_EQ(issueState(id), "In PR");
    if (road.returns > 0) {
      EXPECT_NE(std::find(said.begin(), said.end(), "Starting **developer** (qa defects)."), said.end());
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Start, RoadTable, ::testing::ValuesIn(roads()),
                         [](const auto& road) { return std::string(road.param.name); });

}  // namespace
}  // namespace kep::e2e::testing
