#include <string>
#include <vector>

#include "kep/base/text.h"
#include "orch_fixture.h"
#include "support/notices.h"

namespace kep::orchestrator::testing {
namespace {

class EventsTest : public OrchTest {};

TEST_F(EventsTest, DelegationOfAnActiveIssueStoresTheSessionAndSaysSo) {
  std::string id = newIssue("Busy");
  auto j = orch_->EnqueueIssue(id, "", "cli");
  ASSERT_TRUE(j);
  store_->Update(j->ID, {.Status = std::string(store::kRunning)});
  protocol::Event ev = delegate(id);
  orch_->Dispatch(ctx_, ev);
  EXPECT_EQ(store_->List().size(), 1u);
  EXPECT_EQ(job(id).Status, store::kRunning);
  EXPECT_EQ(job(id).AgentSessionID, ev.AgentSessionID);
  EXPECT_TRUE(
      eventually([&] { return activities(id) == std::vector<std::string>{id + " is already in the pipeline."}; }));
}

TEST_F(EventsTest, ASliceDispatchedHereRequeuesAFinishedJob) {
  auto j = orch_->EnqueueIssue("VEL-8", "", "cli");
  ASSERT_TRUE(j);
  store_->Update(j->ID, {.Status = std::string(store::kDone)});
  orch_->Dispatch(ctx_, {.ID = 5, .Kind = "delegated", .Issue = "vel-8"});
  EXPECT_EQ(job("VEL-8").Status, store::kQueued);
  EXPECT_TRUE(logs_.contains("[scheduler] queued VEL-8 (a slice dispatched to this repo)"));
}

// Which prompts stop the job: the word alone (any case, any spaces) or the stop signal.
TEST_F(EventsTest, PromptsStopOnlyOnTheWordOrTheSignal) {
  struct Case {
    std::string text, signal;
    bool stops;
  };
  const std::vector<Case> cases{
      {" Stop ", "", true},           {"STOP", "", true},  {"stop the tests first", "", false},
      {"please stop", "", false},     {"", "stop", true},  {"keep going", "stop", true},
      {"stop\n", "", true},           {"", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("text=" + text::quote(c.text) + " signal=" + c.signal);
    auto j = orch_->EnqueueIssue("VEL-1", "sess-1", "cli");
    if (!j) j = job("VEL-1");
    store_->Update(j->ID, {.Status = std::string(store::kWaitingInput)});
    orch_->Dispatch(ctx_, {.ID = 1, .Kind = "prompted", .Issue = "VEL-1", .AgentSessionID = "sess-1",
                           .Text = c.text, .Signal = c.signal});
    EXPECT_EQ(job("VEL-1").Status, c.stops ? store::kStopped : store::kWaitingInput);
    if (c.stops) {
      EXPECT_EQ(job("VEL-1").Note, "stopped from Linear");
    }
    store_->Update(j->ID, {.Status = std::string(store::kDone)});
  }
}

TEST_F(EventsTest, PromptFindsTheJobBySessionThenByIssue) {
  auto a = orch_->EnqueueIssue("VEL-1", "sess-a", "cli");
  auto b = orch_->EnqueueIssue("VEL-2", "", "cli");
  ASSERT_TRUE(a && b);
  // The session wins over the identifier in the event.
  orch_->Dispatch(ctx_, {.ID = 1, .Kind = "prompted", .Issue = "VEL-2", .AgentSessionID = "sess-a", .Text = "stop"});
  EXPECT_EQ(job("VEL-1").Status, store::kStopped);
  EXPECT_EQ(job("VEL-2").Status, store::kQueued);
  orch_->Dispatch(ctx_, {.ID = 2, .Kind = "prompted", .Issue = "VEL-2", .AgentSessionID = "other", .Text = "stop"});
  EXPECT_EQ(job("VEL-2").Status, store::kStopped);
  // No job: nothing happens.
  orch_->Dispatch(ctx_, {.ID = 3, .Kind = "prompted", .Issue = "VEL-99", .Text = "stop"});
  EXPECT_EQ(store_->List().size(), 2u);
}

TEST_F(EventsTest, ProjectPlannedStoresItsReposAndQueuesIt) {
  protocol::Event ev{.ID = 9, .Kind = "project_planned", .ProjectID = "p-1"};
  ev.Repos.push_back({.Repo = "acme/app", .Alias = "app", .Description = "the app", .Teams = {"VEL"}});
  orch_->Dispatch(ctx_, ev);
  EXPECT_EQ(job("p-1").Kind, store::kProject);
  EXPECT_EQ(job("p-1").Status, store::kQueued);
  auto repos = nlohmann::json::parse(store_->Get("project.p-1.repos"));
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0]["repo"], "acme/app");
  EXPECT_EQ(repos[0]["teams"], nlohmann::json::array({"VEL"}));
  EXPECT_TRUE(logs_.contains("[scheduler] queued project p-1 (linear project planned)"));
}

TEST_F(EventsTest, UnknownKindIsLoggedAndChangesNothing) {
  orch_->Dispatch(ctx_, {.ID = 3, .Kind = "Delegated", .Issue = "VEL-1"});
  EXPECT_TRUE(logs_.contains("[relay] ignoring unknown event \"Delegated\""));
  EXPECT_TRUE(store_->List().empty());
}

TEST_F(EventsTest, NotifyFallsBackToACommentAndLogsTheFirstLine) {
  std::string id = newIssue("Quiet");
  auto j = orch_->EnqueueIssue(id, "", "cli");
  ASSERT_TRUE(j);
  auto issue = linear_->Issue(ctx_, id);
  ASSERT_TRUE(issue.has_value()) << issue.error().message();

  orch_->notify(ctx_, *j, "line one\nline two", &*issue, true, kError, false);
  EXPECT_TRUE(logs_.contains("[notify] " + id + ": line one"));
  EXPECT_FALSE(logs_.contains("line two"));
  store_->Set("relay.linearUrl", "https://linear.app/acme/profiles/owner");
  orch_->notify(ctx_, *j, "again", &*issue, true, kError, false);
  orch_->notify(ctx_, *j, "no fallback", &*issue, false, kThought, false);

  auto comments = control("GET", "/sandbox/issues/" + id)["comments"];
  ASSERT_EQ(comments.size(), 2u);
  EXPECT_EQ(comments[0]["body"], "line one\nline two");
  EXPECT_EQ(comments[1]["body"], "https://linear.app/acme/profiles/owner again");
}

TEST_F(EventsTest, FailMarksTheJobFailedAndSucceeds) {
  std::string id = newIssue("Doomed");
  protocol::Event ev = delegate(id);
  orch_->Dispatch(ctx_, ev);
  auto result = orch_->fail(ctx_, job(id), nullptr, "no plan");
  EXPECT_TRUE(result.has_value());
  EXPECT_EQ(job(id).Status, store::kFailed);
  EXPECT_EQ(job(id).Note, "no plan");
  EXPECT_EQ(activities(id).back(), kep::testing::FailureNotice(id, "no plan"));
}

}  // namespace
}  // namespace kep::orchestrator::testing
