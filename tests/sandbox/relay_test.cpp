// The sandbox in front of the relay it runs: sign-ins it approves, the machines, registry,
// reports, events and leases its control endpoints make and read, and the guards on them.
// The relay's own behaviour is tested with the relay (tests/relayd).

#include <future>
#include <thread>

#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

TEST_F(SandboxTest, DeviceFlowApprovesOnTheConfiguredPollAndTheTokenSignsIn) {
  Reply start = post("/v1/device", json::object());
  ASSERT_EQ(start.status, 200);
  const std::string code = start.body["deviceCode"];
  EXPECT_FALSE(start.body["userCode"].get<std::string>().empty());
  EXPECT_EQ(start.body["verificationUrl"], server_->baseURL() + "/device?code=" + start.body["userCode"].get<std::string>());
  EXPECT_EQ(start.body["interval"], 2);
  EXPECT_GT(start.body["expiresIn"].get<int>(), 0);

  Reply first = post("/v1/device/token", {{"deviceCode", code}});
  EXPECT_EQ(first.body["status"], "pending");
  EXPECT_FALSE(first.body.contains("token"));

  Reply second = post("/v1/device/token", {{"deviceCode", code}});
  ASSERT_EQ(second.body["status"], "approved");
  const std::string token = second.body["token"];
  EXPECT_EQ(second.body["me"]["email"], "dev@sandbox.test");

  Reply me = get("/v1/me", token);
  EXPECT_EQ(me.status, 200);
  EXPECT_EQ(me.body["linearName"], "Sandbox Dev");

  // A code answers its outcome once.
  EXPECT_EQ(post("/v1/device/token", {{"deviceCode", code}}).body["status"], "expired");
}

TEST_F(SandboxTest, DeviceCodesCanBeDeniedByHand) {
  Reply start = post("/v1/device", json::object());
  ASSERT_EQ(post("/v1/device/token", {{"deviceCode", start.body["deviceCode"]}}).body["status"], "pending");
  control("/sandbox/device/deny", {{"userCode", start.body["userCode"]}});
  EXPECT_EQ(post("/v1/device/token", {{"deviceCode", start.body["deviceCode"]}}).body["status"], "denied");
  EXPECT_EQ(post("/sandbox/device/approve", {{"userCode", start.body["userCode"]}}).status, 404);  // decided once
}

TEST_F(SandboxTest, ApproveAfterZeroWaitsForAPerson) {
  options_.approveAfterPolls = 0;
  restart();
  Reply start = post("/v1/device", json::object());
  const std::string code = start.body["deviceCode"];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/v1/device/token", {{"deviceCode", code}}).body["status"], "pending");
  control("/sandbox/device/approve", json::object());  // the only waiting code
  EXPECT_EQ(post("/v1/device/token", {{"deviceCode", code}}).body["status"], "approved");
  EXPECT_EQ(post("/sandbox/device/approve", json::object()).status, 404);  // nothing waits any more
}

// Suspending a token suspends its person, as the relay does for someone who left the workspace.
TEST_F(SandboxTest, ASuspendedTokenGets403UntilRestored) {
  const std::string token = machine("devbox:app");
  EXPECT_EQ(get("/v1/me", token).status, 200);
  EXPECT_EQ(get("/v1/me", "kep_sbx_wrong").status, 401);
  control("/sandbox/tokens/suspend", {{"token", token}});
  EXPECT_EQ(get("/v1/me", token).status, 403);
  EXPECT_EQ(get("/github/repos/acme/app/pulls", token).status, 401);  // GitHub takes it no more
  control("/sandbox/tokens/suspend", {{"token", token}, {"suspended", false}});
  EXPECT_EQ(get("/v1/me", token).status, 200);
  EXPECT_EQ(post("/sandbox/tokens/suspend", {{"token", "kep_sbx_wrong"}}).status, 404);
}

TEST_F(SandboxTest, TheLatestStatusReportCanBeReadBack) {
  const std::string token = machine("devbox:app");
  EXPECT_EQ(controlGet("/sandbox/status")["latest"], nullptr);
  json report = {{"jobs", {{{"ref", "VEL-1"}, {"kind", "issue"}, {"status", "running"}, {"stage", "qa"},
                             {"updatedAt", "2026-12-15T06:30:08Z"}}}}};
  EXPECT_EQ(post("/v1/status", report, token).status, 200);
  EXPECT_EQ(post("/v1/status", {{"jobs", json::array()}}, token).status, 200);
  json status = controlGet("/sandbox/status");
  EXPECT_EQ(status["latest"]["jobs"], json::array());  // the newer report replaces the older
  EXPECT_EQ(status["reports"].size(), 1u);
}

// /sandbox/repos registers as `kep init` does and adds GitHub's webhook, which GitHub pings:
// the relay's registry shows it verified, and machines read it back.
TEST_F(SandboxTest, RegisteringARepoVerifiesItsWebhookAndMachinesSeeIt) {
  json hook = control("/sandbox/repos", {{"repo", "acme/app"}, {"alias", "App"}, {"teams", {"VEL"}}, {"defaultFor", {"VEL"}}});
  EXPECT_EQ(hook["url"], server_->baseURL() + "/webhooks/github/acme/app");
  EXPECT_EQ(hook["verified"], true);
  EXPECT_EQ(hook["label"], "repo/app");
  EXPECT_FALSE(hook["secret"].get<std::string>().empty());
  EXPECT_EQ(controlGet("/sandbox/repos/acme/app")["secret"], hook["secret"]);
  json unverified = control("/sandbox/repos", {{"repo", "acme/api"}, {"teams", {"VEL"}}, {"verified", false}});
  EXPECT_EQ(unverified["verified"], false);

  const std::string token = machine("m");
  json repos = get("/v1/repos", token).body["repos"];
  ASSERT_EQ(repos.size(), 2u);
  const json& app = repos[0]["repo"] == "acme/app" ? repos[0] : repos[1];
  EXPECT_EQ(app["alias"], "app");
  EXPECT_EQ(app["defaultFor"], json({"VEL"}));
  EXPECT_EQ(get("/sandbox/repos/acme/nothing").status, 404);
  EXPECT_EQ(post("/sandbox/repos", {{"repo", "no-slash"}}).status, 400);
}

// What the relay handed out, read back: a delegation's event names the repository of the
// machine it went to, and the lease it took.
TEST_F(SandboxTest, EventsAndLeasesOfTheRelayCanBeReadBack) {
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}, {"defaultFor", {"VEL"}}});
  const std::string token = control("/sandbox/tokens", {{"machine", "devbox"}, {"repo", "acme/app"}})["token"];
  control("/sandbox/issues", {{"title", "One"}, {"team", "VEL"}});
  json delegated = control("/sandbox/issues/VEL-1/delegate");
  ASSERT_EQ(delegated["webhooks"].size(), 1u);
  EXPECT_EQ(delegated["webhooks"][0]["status"], 200);
  json events = controlGet("/sandbox/events?after=0")["events"];
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["kind"], "delegated");
  EXPECT_EQ(events[0]["issue"], "VEL-1");
  EXPECT_EQ(events[0]["agentSessionId"], delegated["agentSessionId"]);
  EXPECT_EQ(events[0]["deliveredTo"], "acme/app");
  EXPECT_EQ(controlGet("/sandbox/events?after=" + std::to_string(events[0]["id"].get<long long>()))["events"], json::array());
  EXPECT_EQ(this->events(token, 0).size(), 1u);  // the machine's own poll sees the same
  json leases = controlGet("/sandbox/leases")["leases"];
  ASSERT_EQ(leases.size(), 1u);
  EXPECT_EQ(leases[0]["ref"], "VEL-1");
  EXPECT_EQ(leases[0]["holder"], "devbox");
  EXPECT_EQ(get("/sandbox/events?after=x").status, 400);
}

TEST_F(SandboxTest, RequestsNamingAnotherHostAreRefused) {
  auto c = client();
  httplib::Headers h = {{"Host", "attacker.example"}};
  auto res = c.Post("/sandbox/teams", h, R"({"key":"VEL"})", "application/json");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 403);
  EXPECT_EQ(controlGet("/sandbox/teams")["teams"], json::array());
}

TEST_F(SandboxTest, ControlPostsMustBeJSON) {
  auto c = client();
  auto res = c.Post("/sandbox/teams", R"({"key":"VEL"})", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 415);
}

TEST_F(SandboxTest, AControlTokenGuardsTheControlEndpoints) {
  options_.controlToken = "control-secret";
  restart();
  EXPECT_EQ(post("/sandbox/teams", {{"key", "VEL"}}).status, 401);
  EXPECT_EQ(post("/sandbox/teams", {{"key", "VEL"}}, "control-secret").status, 200);
}

}  // namespace
}  // namespace kep::sandbox::testing
