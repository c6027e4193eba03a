// The control endpoints people and tests use to act as Linear's and GitHub's users.

#include <set>

#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

// acme/app builds VEL (its default) and one machine of it is connected: what people do in
// "Linear" reaches that machine through the relay.
class ControlTest : public SandboxTest {
 protected:
  // Order matters: the team must exist before a repo lists it, and the token is tied to acme/app.
  // The issue is given no team and becomes VEL-1.
  void SetUp() override {
    SandboxTest::SetUp();
    control("/sandbox/teams", {{"key", "VEL"}});
    control("/sandbox/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL"}}, {"defaultFor", {"VEL"}}});
    token_ = control("/sandbox/tokens", {{"machine", "devbox:app"}, {"repo", "acme/app"}})["token"];
    control("/sandbox/issues", {{"title", "Add login"}});
  }
  // The newest event the relay handed out.
  json lastEvent() {
    json all = controlGet("/sandbox/events")["events"];
    // Returns null when the event list is empty.
    return all.empty() ? json() : all.back();
  }
  std::string token_;
};

TEST_F(ControlTest, PromptsAndStopsGoToTheNewestAgentSession) {
  // Prompting needs an agent session, and before any delegation there is none.
  EXPECT_EQ(post("/sandbox/issues/VEL-1/prompt", {{"text", "hi"}}).status, 409);  // no session yet
  control("/sandbox/issues/VEL-1/delegate");
  // Delegating twice opens two sessions, and the prompt and the stop must both target the second
  // one.
  const std::string newest = control("/sandbox/issues/VEL-1/delegate")["agentSessionId"];
  EXPECT_EQ(control("/sandbox/issues/VEL-1/prompt", {{"text", "use OAuth"}})["agentSessionId"], newest);
  json prompt = lastEvent();
  EXPECT_EQ(prompt["kind"], "prompted");
  EXPECT_EQ(prompt["agentSessionId"], newest);
  EXPECT_EQ(prompt["text"], "use OAuth");
  // The path accepts the identifier in lowercase.
  control("/sandbox/issues/vel-1/stop");
  json stop = lastEvent();
  // A stop is handed out as a prompted event that carries signal stop and no text. It is delivered
  // to the repository of the connected machine.
  EXPECT_EQ(stop["kind"], "prompted");
  EXPECT_EQ(stop["signal"], "stop");
  EXPECT_FALSE(stop.contains("text"));
  EXPECT_EQ(stop["deliveredTo"], "acme/app");

  json detail = controlGet("/sandbox/issues/VEL-1");
  // Sessions are listed oldest first, so index 1 is the newest. That session is the one stopped,
  // and its first activity is the prompt.
  ASSERT_EQ(detail["sessions"].size(), 2u);
  EXPECT_EQ(detail["sessions"][1]["status"], "stopped");
  EXPECT_EQ(detail["sessions"][1]["activities"][0]["content"], json({{"type", "prompt"}, {"body", "use OAuth"}}));
  EXPECT_EQ(post("/sandbox/issues/VEL-9/delegate", json::object()).status, 404);
  // An unknown issue gives 404, and an empty prompt text gives 400.
  EXPECT_EQ(post("/sandbox/issues/VEL-1/prompt", {{"text", ""}}).status, 400);
}

TEST_F(ControlTest, IssuesStatesLabelsAndRelationsCanBeSetByHand) {
  control("/sandbox/issues", {{"title", "Second"}});
  // One relation shows on both sides: blocks on VEL-1 and blockedBy on VEL-2.
  control("/sandbox/relations", {{"blocker", "VEL-1"}, {"blocked", "VEL-2"}});
  control("/sandbox/issues/VEL-1/state", {{"state", "In Review"}});
  control("/sandbox/issues/VEL-1/labels", {{"add", {"qa-passed", "repo/api"}}});
  // Adding and removing labels are separate calls, and the remove reply already holds the whole
  // issue detail.
  json detail = control("/sandbox/issues/VEL-1/labels", {{"remove", {"qa-passed"}}});
  EXPECT_EQ(detail["state"], "In Review");
  EXPECT_EQ(detail["labels"], json({"repo/api"}));
  EXPECT_EQ(detail["blocks"], json({"VEL-2"}));
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-2")["blockedBy"], json({"VEL-1"}));

  // An unknown state gives 409 when moving an existing issue but 400 when creating one. A
  // self-relation, an unknown team and a duplicate team key are also refused.
  EXPECT_EQ(post("/sandbox/issues/VEL-1/state", {{"state", "Nowhere"}}).status, 409);
  EXPECT_EQ(post("/sandbox/relations", {{"blocker", "VEL-1"}, {"blocked", "VEL-1"}}).status, 400);
  EXPECT_EQ(post("/sandbox/issues", {{"team", "NOPE"}, {"title", "x"}}).status, 400);
  EXPECT_EQ(post("/sandbox/issues", {{"title", "x"}, {"state", "Nowhere"}}).status, 400);
  EXPECT_EQ(post("/sandbox/teams", {{"key", "VEL"}}).status, 409);
  // None of the refused requests created an issue, so only VEL-1 and Second remain.
  EXPECT_EQ(controlGet("/sandbox/issues")["issues"].size(), 2u);
}

TEST_F(ControlTest, PlanningAProjectListsTheReposThatBuildItsTeams) {
  control("/sandbox/repos", {{"repo", "acme/api"}, {"alias", "api"}, {"teams", {"VEL"}}});
  // acme/ops builds only OPS, so planning a VEL project must leave it out.
  control("/sandbox/repos", {{"repo", "acme/ops"}, {"alias", "ops"}, {"teams", {"OPS"}}});
  const std::string id = control("/sandbox/projects", {{"name", "Checkout"}, {"teams", {"VEL"}}})["id"];
  json planned = control("/sandbox/projects/" + id + "/plan");
  EXPECT_EQ(planned["webhooks"][0]["status"], 200);
  json event = lastEvent();
  EXPECT_EQ(event["kind"], "project_planned");
  EXPECT_EQ(event["projectId"], id);
  std::set<std::string> repos;
  for (const auto& r : event["repos"]) repos.insert(r["repo"].get<std::string>());
  // A set is used because this test does not fix the order of repos in the event.
  EXPECT_EQ(repos, (std::set<std::string>{"acme/app", "acme/api"}));
  // The machine's own event stream, read from the start, ends with the same project event.
  EXPECT_EQ(events(token_, 0).back()["kind"], "project_planned");
  EXPECT_EQ(post("/sandbox/projects/nope/plan", json::object()).status, 404);
}

TEST_F(ControlTest, EventsCanBeListedWithoutWaiting) {
  control("/sandbox/issues/VEL-1/delegate");
  control("/sandbox/issues/VEL-1/comments", {{"body", "one"}});
  control("/sandbox/issues/VEL-1/comments", {{"body", "two"}, {"author", "qa"}});
  json all = controlGet("/sandbox/events")["events"];
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1]["kind"], "commented");
  EXPECT_EQ(all[2]["text"], "two");
  // after takes an event id and returns only later events, here the two comments.
  EXPECT_EQ(controlGet("/sandbox/events?after=" + std::to_string(all[0]["id"].get<long long>()))["events"].size(), 2u);
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-1")["comments"][1]["author"], "qa");
}

}  // namespace
}  // namespace kep::sandbox::testing
