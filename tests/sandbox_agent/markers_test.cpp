// The roads the bracketed markers choose, played against the sandbox like the ordinary ones.
#include <csignal>

#include <algorithm>

#include <gtest/gtest.h>

#include "agent_fixture.h"
#include "kep/statemachine/tables.h"

namespace kep::sandbox::agent::testing {
namespace {

bool hasLabel(const json& issue, const std::string& label) {
  const auto& labels = issue["labels"];
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

std::size_t commentsWith(const json& issue, const std::string& part) {
  std::size_t n = 0;
  for (const auto& c : issue["comments"]) {
    if (c.value("body", "").find(part) != std::string::npos) ++n;
  }
  return n;
}

constexpr const char* kFollowUp =
    "Your stage is finished. Do not do any more work and do not change anything. Now return the structured result "
    "for what you did: call the structured output tool with the outcome and summary.";

class MarkersTest : public AgentWorld {};

TEST_F(MarkersTest, AskPausesOnceThenResumedConversationProceeds) {
  const std::string id = newIssue("Pricing page [ask]", "Show the plans.");
  std::string session;
  AgentRun first = run({.stage = "architect", .identifier = id}, &session);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const json out = first.structured();
  EXPECT_EQ(out.value("outcome", ""), "needs_input");
  ASSERT_TRUE(out.contains("questions"));
  EXPECT_EQ(out["questions"].size(), 1u);
  json is = issue(id);
  EXPECT_TRUE(hasLabel(is, "needs-input"));
  EXPECT_EQ(is["state"], "Backlog");
  EXPECT_EQ(commentsWith(is, "Question from the architect"), 1u);

  // The answer comes back into the paused conversation.
  AgentRun resumed = run({.stage = "architect",
                          .identifier = id,
                          .prompt = "The owner answered your questions:\n\n> Keep it for existing users.\n\nRecord the "
                                    "answer in the thread if it isn't already there, remove the `needs-input` label, "
                                    "and continue the stage. End with the structured result as before.",
                          .resume = session});
  ASSERT_EQ(resumed.exit_code, 0) << resumed.err;
  EXPECT_EQ(resumed.result().value("session_id", ""), session);
  EXPECT_EQ(resumed.structured().value("outcome", ""), "ready");
  is = issue(id);
  EXPECT_FALSE(hasLabel(is, "needs-input"));
  EXPECT_EQ(is["state"], "Todo");
  EXPECT_EQ(commentsWith(is, "Question from the"), 1u);
}

TEST_F(MarkersTest, AskForTheDeveloperRestartedWithTheAnswerInItsBrief) {
  const std::string id = newIssue("Export CSV [ask:developer]", "", "Todo");
  AgentRun first = run({.stage = "developer", .identifier = id});
  EXPECT_EQ(first.structured().value("outcome", ""), "needs_input");
  EXPECT_TRUE(hasLabel(issue(id), "needs-input"));
  // A restart after the resume window: a new conversation with the answer quoted in the brief.
  AgentRun again = run({.stage = "developer", .identifier = id, .answer = "Comma separated."});
  EXPECT_EQ(again.structured().value("outcome", ""), "built");
  const json is = issue(id);
  EXPECT_FALSE(hasLabel(is, "needs-input"));
  EXPECT_EQ(is["state"], "In Review");
}

TEST_F(MarkersTest, QADefectsOnceThenPasses) {
  const std::string id = newIssue("Search box [qa-defects-once]", "", "Todo");
  ASSERT_EQ(run({.stage = "developer", .identifier = id}).exit_code, 0);
  AgentRun first = run({.stage = "qa", .identifier = id});
  const json out = first.structured();
  EXPECT_EQ(out.value("outcome", ""), "defects");
  ASSERT_TRUE(out.contains("findings"));
  EXPECT_FALSE(out["findings"].empty());
  EXPECT_FALSE(hasLabel(issue(id), "qa-passed"));

  AgentRun dev = run({.stage = "developer", .identifier = id, .reason = "qa_defects"});
  EXPECT_EQ(dev.structured().value("outcome", ""), "built");
  EXPECT_EQ(git_->git(worktree(id), {"rev-list", "--count", "origin/main..HEAD"}), "2\n");
  AgentRun second = run({.stage = "qa", .identifier = id});
  EXPECT_EQ(second.structured().value("outcome", ""), "passed");
  EXPECT_TRUE(hasLabel(issue(id), "qa-passed"));
}

TEST_F(MarkersTest, ChangesOnceSendsTheIssueBackThenReviewIsClean) {
  const std::string id = newIssue("Avatar upload [changes-once]", "", "Todo");
  ASSERT_EQ(run({.stage = "developer", .identifier = id}).exit_code, 0);
  ASSERT_EQ(run({.stage = "qa", .identifier = id}).structured().value("outcome", ""), "passed");
  AgentRun first = run({.stage = "reviewer", .identifier = id});
  EXPECT_EQ(first.structured().value("outcome", ""), "changes_requested");
  json is = issue(id);
  EXPECT_EQ(is["state"], "In Progress");
  EXPECT_TRUE(hasLabel(is, "changes-requested"));
  EXPECT_FALSE(hasLabel(is, "qa-passed"));
  EXPECT_TRUE(pulls().empty());

  ASSERT_EQ(run({.stage = "developer", .identifier = id}).structured().value("outcome", ""), "built");
  EXPECT_FALSE(hasLabel(issue(id), "changes-requested"));
  ASSERT_EQ(run({.stage = "qa", .identifier = id}).structured().value("outcome", ""), "passed");
  AgentRun second = run({.stage = "reviewer", .identifier = id});
  EXPECT_EQ(second.structured().value("outcome", ""), "clean");
  EXPECT_EQ(issue(id)["state"], "In PR");
}

TEST_F(MarkersTest, SplitCreatesPlannedSlicesInTodo) {
  const std::string id = newIssue("Billing [split]", "Invoices and payments.");
  AgentRun arch = run({.stage = "architect", .identifier = id});
  const json out = arch.structured();
  ASSERT_EQ(out.value("outcome", ""), "split") << arch.err;
  ASSERT_TRUE(out.contains("slices"));
  ASSERT_EQ(out["slices"].size(), 2u);
  for (const auto& s : out["slices"]) {
    const std::string slice = s.value("issue", "");
    EXPECT_EQ(s.value("repo", "?"), "");
    EXPECT_NE(slice, id);
    const json is = issue(slice);
    EXPECT_EQ(is["state"], "Todo") << slice;
    EXPECT_TRUE(statemachine::HasPlan(is.value("description", ""))) << slice;
    EXPECT_EQ(is.value("title", "").find("[split]"), std::string::npos);
  }
  EXPECT_EQ(commentsWith(issue(id), out["slices"][0].value("issue", "?")), 1u);
}

TEST_F(MarkersTest, ContradictReportsBuiltButLeavesTheState) {
  const std::string id = newIssue("Dark mode [contradict]", "", "Todo");
  AgentRun dev = run({.stage = "developer", .identifier = id});
  EXPECT_EQ(dev.structured().value("outcome", ""), "built");
  const json is = issue(id);
  EXPECT_EQ(is["state"], "In Progress");
  // The work itself was done: only the transition is missing.
  EXPECT_EQ(git_->git(worktree(id), {"rev-list", "--count", "origin/main..HEAD"}), "1\n");
}

TEST_F(MarkersTest, ContradictOnceIsMendedByTheRetry) {
  const std::string id = newIssue("Light mode [contradict-once]", "", "Todo");
  ASSERT_EQ(run({.stage = "developer", .identifier = id}).structured().value("outcome", ""), "built");
  EXPECT_EQ(issue(id)["state"], "In Progress");
  ASSERT_EQ(run({.stage = "developer", .identifier = id}).structured().value("outcome", ""), "built");
  EXPECT_EQ(issue(id)["state"], "In Review");
}

TEST_F(MarkersTest, NoResultIsHandedOverOnTheFollowUpCall) {
  const std::string id = newIssue("Cache headers [no-result]", "", "In Review");
  std::string session;
  AgentRun first = run({.stage = "qa", .identifier = id}, &session);
  ASSERT_EQ(first.exit_code, 0) << first.err;
  const json res = first.result();
  EXPECT_EQ(res.value("subtype", ""), "success");
  EXPECT_FALSE(res.value("is_error", true));
  EXPECT_FALSE(res.contains("structured_output"));
  EXPECT_TRUE(hasLabel(issue(id), "qa-passed"));  // the work happened

  AgentRun follow = run({.stage = "qa", .identifier = id, .prompt = kFollowUp, .resume = session});
  ASSERT_EQ(follow.exit_code, 0) << follow.err;
  EXPECT_EQ(follow.structured().value("outcome", ""), "passed");
  EXPECT_EQ(follow.result().value("session_id", ""), session);
  // Nothing was done a second time.
  EXPECT_EQ(commentsWith(issue(id), "QA passed"), 1u);
}

TEST_F(MarkersTest, HangRunsUntilKilled) {
  const std::string id = newIssue("Slow thing [hang]", "", "Todo");
  AgentRun r = run({.stage = "developer", .identifier = id, .timeout_seconds = 3});
  EXPECT_EQ(r.exit_code, -1);  // ended by the signal, not on its own
  EXPECT_TRUE(r.result().is_null());
  EXPECT_EQ(issue(id)["state"], "Todo");
}

TEST_F(MarkersTest, QualifiedMarkerLeavesOtherStagesAlone) {
  const std::string id = newIssue("Profile [hang:qa] [no-result:reviewer]", "", "Todo");
  AgentRun dev = run({.stage = "developer", .identifier = id, .timeout_seconds = 30});
  EXPECT_EQ(dev.structured().value("outcome", ""), "built");
}

}  // namespace
}  // namespace kep::sandbox::agent::testing
