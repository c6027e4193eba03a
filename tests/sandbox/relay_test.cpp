// The relay endpoints as kep's relay client uses them.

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
  EXPECT_NE(start.body["verificationUrl"].get<std::string>().find("/sandbox/device"), std::string::npos);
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
  EXPECT_FALSE(me.body.contains("teams"));

  // A code answers its outcome once.
  EXPECT_EQ(post("/v1/device/token", {{"deviceCode", code}}).body["status"], "expired");
  EXPECT_EQ(post("/v1/device/token", {{"deviceCode", "not-a-code"}}).body["status"], "expired");
}

TEST_F(SandboxTest, DeviceCodesCanBeDeniedOrExpiredByHand) {
  for (const std::string outcome : {"deny", "expire"}) {
    Reply start = post("/v1/device", json::object());
    control("/sandbox/device/" + outcome, {{"userCode", start.body["userCode"]}});
    Reply poll = post("/v1/device/token", {{"deviceCode", start.body["deviceCode"]}});
    EXPECT_EQ(poll.body["status"], outcome == "deny" ? "denied" : "expired");
  }
}

TEST_F(SandboxTest, ApproveAfterZeroWaitsForAPerson) {
  options_.approveAfterPolls = 0;
  restart();
  Reply start = post("/v1/device", json::object());
  const std::string code = start.body["deviceCode"];
  for (int i = 0; i < 3; ++i) EXPECT_EQ(post("/v1/device/token", {{"deviceCode", code}}).body["status"], "pending");
  control("/sandbox/device/approve", json::object());  // the only waiting code
  EXPECT_EQ(post("/v1/device/token", {{"deviceCode", code}}).body["status"], "approved");
}

TEST_F(SandboxTest, UnknownTokensGet401AndSuspendedOnes403) {
  const std::string token = machine("devbox:app");
  struct Case {
    std::string method, path;
  };
  const std::vector<Case> cases = {{"GET", "/v1/me"},          {"GET", "/v1/events?after=0"},
                                   {"POST", "/v1/hello"},      {"POST", "/v1/leases/VEL-1"},
                                   {"POST", "/v1/dispatch/VEL-1"}, {"POST", "/v1/status"},
                                   {"GET", "/v1/repos"},       {"POST", "/v1/repos"},
                                   {"POST", "/v1/linear/setup"}, {"POST", "/v1/linear/graphql"},
                                   {"POST", "/v1/logout"}};
  auto call = [&](const Case& c, const std::string& t) {
    return c.method == "GET" ? get(c.path, t) : post(c.path, json::object(), t);
  };
  for (const auto& c : cases) {
    EXPECT_EQ(call(c, "").status, 401) << c.path;
    EXPECT_EQ(call(c, "kep_sbx_wrong").status, 401) << c.path;
  }
  control("/sandbox/tokens/suspend", {{"token", token}});
  for (const auto& c : cases) EXPECT_EQ(call(c, token).status, 403) << c.path;
  control("/sandbox/tokens/suspend", {{"token", token}, {"suspended", false}});
  EXPECT_EQ(get("/v1/me", token).status, 200);
}

TEST_F(SandboxTest, LogoutForgetsTheToken) {
  const std::string token = machine("devbox:app");
  EXPECT_EQ(post("/v1/logout", json::object(), token).status, 200);
  EXPECT_EQ(get("/v1/me", token).status, 401);
}

TEST_F(SandboxTest, HelloNamesTheMachineAndAnswersWithTheRepoTeams) {
  control("/sandbox/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL", "OPS"}}});
  const std::string token = machine("");
  Reply hello = post("/v1/hello", {{"repo", "acme/app"}, {"machine", "devbox:app"}, {"version", "1.0"}}, token);
  ASSERT_EQ(hello.status, 200);
  EXPECT_EQ(hello.body["machine"], "devbox:app");
  EXPECT_EQ(hello.body["teams"], json({"VEL", "OPS"}));
  EXPECT_EQ(get("/v1/me", token).body["machine"], "devbox:app");
  EXPECT_EQ(post("/v1/hello", {{"repo", "../etc"}}, token).status, 400);
}

TEST_F(SandboxTest, EventsAnswerAtOnceWithNewerEventsAndEmptyAfterTheHold) {
  const std::string token = machine("devbox:app");
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/issues", {{"title", "one"}});
  control("/sandbox/issues/VEL-1/delegate");
  control("/sandbox/issues/VEL-1/prompt", {{"text", "hello"}});

  json all = events(token, 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0]["kind"], "delegated");
  EXPECT_EQ(all[0]["issue"], "VEL-1");
  EXPECT_FALSE(all[0]["agentSessionId"].get<std::string>().empty());
  EXPECT_TRUE(all[0]["at"].is_string());
  EXPECT_EQ(all[1]["kind"], "prompted");
  EXPECT_EQ(all[1]["text"], "hello");
  EXPECT_EQ(all[1]["agentSessionId"], all[0]["agentSessionId"]);

  json newer = events(token, all[0]["id"].get<long long>());
  ASSERT_EQ(newer.size(), 1u);
  EXPECT_EQ(newer[0]["id"], all[1]["id"]);

  // Nothing newer: the hold (200 ms here) passes and the answer is an empty list.
  EXPECT_TRUE(events(token, all[1]["id"].get<long long>()).empty());
  EXPECT_EQ(get("/v1/events?after=seven", token).status, 400);
}

TEST_F(SandboxTest, AHeldPollWakesWhenAnEventArrives) {
  options_.pollHold = std::chrono::seconds(30);
  restart();
  const std::string token = machine("devbox:app");
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/issues", {{"title", "one"}});
  auto poll = std::async(std::launch::async, [&] { return events(token, 0); });
  // Give the poll a moment to be held (not required for correctness: an event that is
  // already there answers at once as well).
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  control("/sandbox/issues/VEL-1/comments", {{"body", "please also do X"}});
  json got = poll.get();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0]["kind"], "commented");
  EXPECT_EQ(got[0]["text"], "please also do X");
}

TEST_F(SandboxTest, StopAHeldPollAtShutdown) {
  options_.pollHold = std::chrono::seconds(30);
  restart();
  const std::string token = machine("devbox:app");
  auto poll = std::async(std::launch::async, [&] {
    auto c = client();
    return c.Get("/v1/events?after=0", auth(token));
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server_->Stop();  // must not wait out the 30-second hold
  auto res = poll.get();
  if (res) {
    EXPECT_EQ(json::parse(res->body)["events"], json::array());
  }
}

TEST_F(SandboxTest, LeasesGoToTheFirstClaimantAndNameTheHolder) {
  const std::string a = machine("devbox:app", "acme/app");
  const std::string b = machine("laptop:app", "acme/app");
  Reply first = post("/v1/leases/VEL-1", json::object(), a);
  EXPECT_EQ(first.body, json({{"ref", "VEL-1"}, {"granted", true}}));
  EXPECT_EQ(post("/v1/leases/VEL-1", json::object(), a).body["granted"], true);  // its own again

  Reply refused = post("/v1/leases/VEL-1", json::object(), b);
  EXPECT_EQ(refused.body["granted"], false);
  EXPECT_EQ(refused.body["holder"], "devbox:app");
  EXPECT_FALSE(refused.body["reason"].get<std::string>().empty());

  EXPECT_EQ(del("/v1/leases/VEL-1", b).status, 409);  // not b's to give up
  EXPECT_EQ(del("/v1/leases/VEL-1", a).status, 200);
  EXPECT_EQ(post("/v1/leases/VEL-1", json::object(), b).body["granted"], true);

  // Refs are one encoded segment: the colon stays, a slash arrives as %2F.
  EXPECT_EQ(post("/v1/leases/PROJECT:abc", json::object(), a).body["ref"], "PROJECT:abc");
  EXPECT_EQ(post("/v1/leases/a%2Fb", json::object(), a).body["ref"], "a/b");
  EXPECT_EQ(controlGet("/sandbox/leases")["leases"].size(), 3u);
}

TEST_F(SandboxTest, DispatchRoutesByLabelThenTeamDefault) {
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/repos", {{"repo", "acme/api"}, {"alias", "api"}, {"teams", {"VEL"}}});
  control("/sandbox/repos", {{"repo", "acme/web"}, {"alias", "web"}, {"teams", {"VEL"}}, {"defaultFor", {"VEL"}}});
  control("/sandbox/issues", {{"title", "labelled"}, {"labels", {"repo/api"}}});  // VEL-1
  control("/sandbox/issues", {{"title", "plain"}});                              // VEL-2
  control("/sandbox/issues", {{"title", "odd"}, {"labels", {"repo/cli"}}});      // VEL-3
  const std::string api = machine("box:api", "acme/api");
  const std::string web = machine("box:web", "acme/web");

  struct Case {
    std::string ref, status, repo, message_part;
  };
  const std::vector<Case> cases = {
      {"VEL-1", "dispatched", "acme/api", "label repo/api"},
      {"VEL-2", "dispatched", "acme/web", "default repo of team VEL"},
      {"VEL-3", "unresolved", "", "no registered repo has the alias cli"},
      {"VEL-9", "unresolved", "", "no issue VEL-9"},
  };
  for (const auto& c : cases) {
    Reply r = post("/v1/dispatch/" + c.ref, json::object(), api);
    ASSERT_EQ(r.status, 200);
    EXPECT_EQ(r.body["ref"], c.ref);
    EXPECT_EQ(r.body["status"], c.status) << c.ref;
    EXPECT_EQ(r.body.value("repo", ""), c.repo) << c.ref;
    EXPECT_NE(r.body["message"].get<std::string>().find(c.message_part), std::string::npos) << r.body.dump();
  }
  // Each placed slice reaches only the machine of its repo, as a delegation without session.
  json to_api = events(api, 0);
  ASSERT_EQ(to_api.size(), 1u);
  EXPECT_EQ(to_api[0]["issue"], "VEL-1");
  EXPECT_FALSE(to_api[0].contains("agentSessionId"));
  json to_web = events(web, 0);
  ASSERT_EQ(to_web.size(), 1u);
  EXPECT_EQ(to_web[0]["issue"], "VEL-2");
}

TEST_F(SandboxTest, DispatchWithoutAnyDefaultIsUnresolved) {
  control("/sandbox/teams", {{"key", "OPS"}});
  control("/sandbox/issues", {{"title", "plain"}});
  Reply r = post("/v1/dispatch/OPS-1", json::object(), machine("m"));
  EXPECT_EQ(r.body["status"], "unresolved");
  EXPECT_EQ(r.body["message"], "OPS-1 has no repo/<alias> label and team OPS has no default repo.");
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
  EXPECT_EQ(post("/v1/status", {{"nojobs", 1}}, token).status, 400);
}

TEST_F(SandboxTest, RepoRegistryRegistersLooksUpAndReplacesDefaults) {
  const std::string token = machine("m");
  Reply lookup_unknown = post("/v1/repos", {{"repo", "acme/app"}}, token);
  EXPECT_EQ(lookup_unknown.status, 200);
  EXPECT_EQ(lookup_unknown.body["teams"], json::array());
  EXPECT_EQ(get("/v1/repos", token).body["repos"], json::array());  // a lookup registers nothing

  Reply reg = post("/v1/repos",
                   {{"repo", "acme/app"}, {"alias", "App"}, {"description", "the app"}, {"teams", {"VEL"}},
                    {"defaultFor", {"VEL"}}},
                   token);
  ASSERT_EQ(reg.status, 200);
  EXPECT_EQ(reg.body["alias"], "app");
  EXPECT_EQ(reg.body["label"], "repo/app");
  EXPECT_EQ(reg.body["verified"], false);
  EXPECT_FALSE(reg.body["secret"].get<std::string>().empty());
  EXPECT_FALSE(reg.body["url"].get<std::string>().empty());

  Reply lookup = post("/v1/repos", {{"repo", "ACME/app"}}, token);
  EXPECT_EQ(lookup.body["defaultFor"], json({"VEL"}));
  EXPECT_EQ(lookup.body["secret"], reg.body["secret"]);

  // A defaults change sends the teams and leaves defaultFor out when none remain.
  Reply dropped = post("/v1/repos", {{"repo", "acme/app"}, {"teams", {"VEL"}}}, token);
  EXPECT_EQ(dropped.body["defaultFor"], json::array());
  EXPECT_EQ(dropped.body["alias"], "app");
  json repos = get("/v1/repos", token).body["repos"];
  ASSERT_EQ(repos.size(), 1u);
  EXPECT_EQ(repos[0], json({{"repo", "acme/app"},
                            {"alias", "app"},
                            {"description", "the app"},
                            {"teams", {"VEL"}},
                            {"defaultFor", json::array()}}));

  EXPECT_EQ(post("/v1/repos", {{"repo", "no-slash"}, {"alias", "x"}}, token).status, 400);
  EXPECT_EQ(post("/v1/repos", {{"repo", "a/b"}, {"alias", "../x"}}, token).status, 400);
}

TEST_F(SandboxTest, LinearSetupCreatesWhatIsMissingAndReportsPerTeam) {
  const std::string token = machine("m");
  const std::string full = control("/sandbox/teams", {{"key", "VEL"}})["id"];
  const std::string gaps =
      control("/sandbox/teams", {{"key", "OPS"}, {"omitStates", {"In Review", "In PR"}}, {"labels", false}})["id"];
  const std::string locked =
      control("/sandbox/teams", {{"key", "WEB"}, {"omitStates", {"In PR"}}, {"canCreateStates", false}})["id"];

  Reply r = post("/v1/linear/setup", {{"teamIds", {full, gaps, locked, "nope"}}}, token);
  ASSERT_EQ(r.status, 200);
  json teams = r.body["teams"];
  ASSERT_EQ(teams.size(), 4u);

  EXPECT_EQ(teams[0]["team"], "VEL");
  EXPECT_EQ(teams[0]["created"], json::array());
  EXPECT_EQ(teams[0]["missing"], json::array());
  EXPECT_FALSE(teams[0].contains("error"));

  // OPS's labels were created by VEL's team set-up as workspace labels, so only states remain.
  EXPECT_EQ(teams[1]["created"], json({"state In Review", "state In PR"}));
  EXPECT_EQ(teams[1]["missing"], json::array());
  EXPECT_EQ(teams[1]["states"], json({"Backlog", "Todo", "In Progress", "Done", "Canceled"}));

  EXPECT_EQ(teams[2]["missing"], json({"state In PR"}));
  EXPECT_NE(teams[2]["error"].get<std::string>().find("state In PR: "), std::string::npos);

  EXPECT_EQ(teams[3]["error"], "the kep app can't see team nope");
  EXPECT_EQ(teams[3]["missing"].size(), 10u);

  // The new states sit between their neighbours.
  json ops_states = controlGet("/sandbox/teams")["teams"][1]["states"];
  std::vector<std::string> names;
  for (const auto& s : ops_states) names.push_back(s["name"]);
  EXPECT_EQ(names, (std::vector<std::string>{"Backlog", "Todo", "In Progress", "In Review", "In PR", "Done",
                                             "Canceled"}));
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
