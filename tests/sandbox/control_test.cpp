// The control endpoints people and tests use to act as Linear's and GitHub's users.

#include "sandbox/server/ids.h"
#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

class ControlTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    token_ = machine("devbox:app");
    control("/sandbox/teams", {{"key", "VEL"}});
    control("/sandbox/issues", {{"title", "Add login"}});
  }
  std::string token_;
};

TEST_F(ControlTest, PromptsAndStopsGoToTheNewestAgentSession) {
  EXPECT_EQ(post("/sandbox/issues/VEL-1/prompt", {{"text", "hi"}}).status, 409);  // no session yet
  control("/sandbox/issues/VEL-1/delegate");
  const std::string newest = control("/sandbox/issues/VEL-1/delegate")["agentSessionId"];
  json prompt = control("/sandbox/issues/VEL-1/prompt", {{"text", "use OAuth"}})["event"];
  EXPECT_EQ(prompt["agentSessionId"], newest);
  json stop = control("/sandbox/issues/vel-1/stop")["event"];
  EXPECT_EQ(stop["kind"], "prompted");
  EXPECT_EQ(stop["signal"], "stop");
  EXPECT_FALSE(stop.contains("text"));

  json detail = controlGet("/sandbox/issues/VEL-1");
  ASSERT_EQ(detail["sessions"].size(), 2u);
  EXPECT_EQ(detail["sessions"][1]["status"], "stopped");
  EXPECT_EQ(detail["sessions"][1]["activities"][0]["content"], json({{"type", "prompt"}, {"body", "use OAuth"}}));
  EXPECT_EQ(post("/sandbox/issues/VEL-9/delegate", json::object()).status, 404);
  EXPECT_EQ(post("/sandbox/issues/VEL-1/prompt", {{"text", ""}}).status, 400);
}

TEST_F(ControlTest, IssuesStatesLabelsAndRelationsCanBeSetByHand) {
  control("/sandbox/issues", {{"title", "Second"}});
  control("/sandbox/relations", {{"blocker", "VEL-1"}, {"blocked", "VEL-2"}});
  control("/sandbox/issues/VEL-1/state", {{"state", "In Review"}});
  control("/sandbox/issues/VEL-1/labels", {{"add", {"qa-passed", "repo/api"}}});
  json detail = control("/sandbox/issues/VEL-1/labels", {{"remove", {"qa-passed"}}});
  EXPECT_EQ(detail["state"], "In Review");
  EXPECT_EQ(detail["labels"], json({"repo/api"}));
  EXPECT_EQ(detail["blocks"], json({"VEL-2"}));
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-2")["blockedBy"], json({"VEL-1"}));

  EXPECT_EQ(post("/sandbox/issues/VEL-1/state", {{"state", "Nowhere"}}).status, 409);
  EXPECT_EQ(post("/sandbox/relations", {{"blocker", "VEL-1"}, {"blocked", "VEL-1"}}).status, 400);
  EXPECT_EQ(post("/sandbox/issues", {{"team", "NOPE"}, {"title", "x"}}).status, 400);
  EXPECT_EQ(post("/sandbox/issues", {{"title", "x"}, {"state", "Nowhere"}}).status, 400);
  EXPECT_EQ(post("/sandbox/teams", {{"key", "VEL"}}).status, 409);
  EXPECT_EQ(controlGet("/sandbox/issues")["issues"].size(), 2u);
}

TEST_F(ControlTest, PlanningAProjectListsTheReposThatBuildItsTeams) {
  control("/sandbox/repos", {{"repo", "acme/api"}, {"alias", "api"}, {"teams", {"VEL"}}});
  control("/sandbox/repos", {{"repo", "acme/ops"}, {"alias", "ops"}, {"teams", {"OPS"}}});
  const std::string id = control("/sandbox/projects", {{"name", "Checkout"}, {"teams", {"VEL"}}})["id"];
  json event = control("/sandbox/projects/" + id + "/plan")["event"];
  EXPECT_EQ(event["kind"], "project_planned");
  EXPECT_EQ(event["projectId"], id);
  ASSERT_EQ(event["repos"].size(), 1u);
  EXPECT_EQ(event["repos"][0]["repo"], "acme/api");
  EXPECT_EQ(events(token_, 0).back()["kind"], "project_planned");
  EXPECT_EQ(post("/sandbox/projects/nope/plan", json::object()).status, 404);
}

TEST_F(ControlTest, SignedWebhooksVerifyTheRepoAndReportMerges) {
  json hook = post("/v1/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL"}}}, token_).body;
  const std::string secret = hook["secret"];
  auto deliver = [&](const std::string& event, const json& payload, const std::string& key) {
    const std::string body = payload.dump();
    httplib::Headers h = {{"X-GitHub-Event", event},
                          {"X-Hub-Signature-256", "sha256=" + server::hmacSha256Hex(key, body)}};
    return reply(client().Post("/sandbox/webhooks/github", h, body, "application/json"));
  };
  const json ping = {{"zen", "Keep it simple"}, {"repository", {{"full_name", "acme/app"}}}};
  EXPECT_EQ(deliver("ping", ping, "wrong-secret").status, 401);
  EXPECT_EQ(post("/v1/repos", {{"repo", "acme/app"}}, token_).body["verified"], false);
  EXPECT_EQ(deliver("ping", ping, secret).status, 200);
  EXPECT_EQ(post("/v1/repos", {{"repo", "acme/app"}}, token_).body["verified"], true);

  const json merged = {{"action", "closed"},
                       {"repository", {{"full_name", "acme/app"}}},
                       {"pull_request", {{"merged", true}, {"head", {{"ref", "vel-1-add-login"}}}}}};
  EXPECT_EQ(deliver("pull_request", merged, secret).status, 200);
  json last = events(token_, 0).back();
  EXPECT_EQ(last["kind"], "merged");
  EXPECT_EQ(last["branch"], "vel-1-add-login");
  EXPECT_EQ(last["repo"], "acme/app");
}

TEST_F(ControlTest, EventsCanBeListedWithoutWaiting) {
  control("/sandbox/issues/VEL-1/comments", {{"body", "one"}});
  control("/sandbox/issues/VEL-1/comments", {{"body", "two"}, {"author", "qa"}});
  json all = controlGet("/sandbox/events")["events"];
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(controlGet("/sandbox/events?after=" + std::to_string(all[0]["id"].get<long long>()))["events"].size(), 1u);
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-1")["comments"][1]["author"], "qa");
}

}  // namespace
}  // namespace kep::sandbox::testing
