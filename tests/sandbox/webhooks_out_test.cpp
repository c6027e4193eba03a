// The webhooks the sandbox sends as Linear and GitHub, received by a loopback server that
// checks each signature over the raw bytes it got.

#include <cstdlib>
#include <set>

#include "sandbox/server/ids.h"
#include "services_fixture.h"

namespace kep::sandbox::testing {
namespace {

std::int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class WebhooksOutTest : public ServicesTest {
 protected:
  void SetUp() override {
    ServicesTest::SetUp();
    control("/sandbox/linear/webhook", {{"url", receiver_.url("/webhooks/linear")}});
    control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}});
    control("/sandbox/issues", {{"title", "Add login"}});
  }

  // The newest delivery, after checking it is Linear's and signed with the app's secret.
  json lastLinear(const std::string& type, const std::string& action) {
    auto got = receiver_.got();
    if (got.empty()) {
      ADD_FAILURE() << "nothing was delivered";
      return json();
    }
    const Received& r = got.back();
    EXPECT_EQ(r.path, "/webhooks/linear");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    // Lower-case hex over the raw body, no prefix.
    EXPECT_EQ(r.header("Linear-Signature"), server::hmacSha256Hex(kWebhookSecret, r.body));
    EXPECT_EQ(r.header("Linear-Event"), type);
    EXPECT_FALSE(r.header("Linear-Delivery").empty());
    json p = r.payload();
    EXPECT_EQ(p["type"], type);
    EXPECT_EQ(p["action"], action);
    EXPECT_EQ(p["organizationId"], "linear-org-sandbox");
    EXPECT_FALSE(p.value("webhookId", std::string()).empty());
    EXPECT_FALSE(p.value("createdAt", std::string()).empty());
    // The timestamp is inside the signed body, in Unix milliseconds, taken as it was sent.
    EXPECT_TRUE(p["webhookTimestamp"].is_number_integer());
    EXPECT_LE(std::llabs(p.value("webhookTimestamp", std::int64_t{0}) - nowMillis()), 60'000);
    return p;
  }

  Receiver receiver_;
};

TEST_F(WebhooksOutTest, NothingIsSentToAnAppThatIsNotInstalledOrHasNoWebhook) {
  json answer = control("/sandbox/issues/VEL-1/delegate");
  EXPECT_FALSE(answer.contains("webhooks"));
  EXPECT_FALSE(answer["agentSessionId"].get<std::string>().empty());  // the session is made all the same
  install();
  control("/sandbox/linear/webhook", {{"url", ""}});
  EXPECT_FALSE(control("/sandbox/issues/VEL-1/delegate").contains("webhooks"));
  EXPECT_TRUE(receiver_.got().empty());
  EXPECT_EQ(post("/sandbox/linear/webhook", {{"url", "ftp://127.0.0.1/x"}}).status, 400);
}

TEST_F(WebhooksOutTest, WhatPeopleDoInLinearReachesTheAppsWebhookSigned) {
  install();
  json delegated = control("/sandbox/issues/VEL-1/delegate");
  ASSERT_EQ(delegated["webhooks"].size(), 1u) << delegated.dump();
  EXPECT_EQ(delegated["webhooks"][0]["status"], 200);
  json created = lastLinear("AgentSessionEvent", "created");
  const std::string session = delegated["agentSessionId"];
  EXPECT_EQ(created["agentSession"]["id"].get<std::string>(), session);
  EXPECT_EQ(created["agentSession"]["status"], "pending");
  EXPECT_EQ(created["agentSession"]["issue"]["identifier"], "VEL-1");
  EXPECT_EQ(created["agentSession"]["issue"]["title"], "Add login");
  EXPECT_EQ(created["agentSession"]["issue"]["team"]["key"], "VEL");
  EXPECT_EQ(created["agentSession"]["issueId"], created["agentSession"]["issue"]["id"]);
  EXPECT_EQ(created["appUserId"], "linear-app-user-kep");
  EXPECT_EQ(created["oauthClientId"], "kep-sandbox");
  EXPECT_TRUE(created["previousComments"].is_array());

  control("/sandbox/issues/VEL-1/prompt", {{"text", "use OAuth, not passwords"}});
  json prompted = lastLinear("AgentSessionEvent", "prompted");
  EXPECT_EQ(prompted["agentSession"]["id"].get<std::string>(), session);
  EXPECT_EQ(prompted["agentActivity"]["content"]["type"], "prompt");
  EXPECT_EQ(prompted["agentActivity"]["content"]["body"], "use OAuth, not passwords");
  EXPECT_FALSE(prompted["agentActivity"].contains("signal"));

  control("/sandbox/issues/VEL-1/stop");
  json stopped = lastLinear("AgentSessionEvent", "prompted");
  EXPECT_EQ(stopped["agentActivity"]["signal"], "stop");
  EXPECT_NE(stopped["agentActivity"]["id"], prompted["agentActivity"]["id"]);

  control("/sandbox/issues/VEL-1/comments", {{"body", "also log out"}});
  json comment = lastLinear("Comment", "create");
  EXPECT_EQ(comment["data"]["body"], "also log out");
  EXPECT_EQ(comment["data"]["issue"]["identifier"], "VEL-1");
  EXPECT_EQ(comment["actor"]["type"], "user");

  json project = control("/sandbox/projects", {{"name", "Checkout"}, {"teams", {"VEL"}}});
  json planned = control("/sandbox/projects/" + project["id"].get<std::string>() + "/plan");
  EXPECT_EQ(planned["status"], "Planned");
  json moved = lastLinear("Project", "update");
  EXPECT_EQ(moved["data"]["id"], project["id"]);
  EXPECT_EQ(moved["data"]["status"]["name"], "Planned");
  EXPECT_EQ(moved["data"]["statusId"], moved["data"]["status"]["id"]);
  EXPECT_NE(moved["updatedFrom"]["statusId"], moved["data"]["statusId"]);
  EXPECT_EQ(moved["data"]["teamIds"].size(), 1u);

  control("/sandbox/linear/uninstall");
  json revoked = lastLinear("OAuthApp", "revoked");
  EXPECT_EQ(revoked["oauthClientId"], "kep-sandbox");

  // Every delivery has an id of its own; the webhook's id is the same for all.
  auto got = receiver_.got();
  ASSERT_EQ(got.size(), 6u);
  std::set<std::string> deliveries, hooks;
  for (const Received& r : got) {
    deliveries.insert(r.header("Linear-Delivery"));
    hooks.insert(r.payload().value("webhookId", std::string()));
  }
  EXPECT_EQ(deliveries.size(), got.size());
  EXPECT_EQ(hooks.size(), 1u);
  // An uninstalled app hears nothing more.
  EXPECT_FALSE(control("/sandbox/issues/VEL-1/delegate").contains("webhooks"));
  EXPECT_EQ(receiver_.got().size(), 6u);
}

TEST_F(WebhooksOutTest, ARedeliveryReplaysTheSameBytesOrIsStampedAnew) {
  install();
  json first = control("/sandbox/issues/VEL-1/delegate")["webhooks"][0];
  const Received original = receiver_.got().back();

  control("/sandbox/webhooks/redeliver", {{"id", first["id"]}});
  const Received replay = receiver_.got().back();
  EXPECT_EQ(replay.body, original.body);
  EXPECT_EQ(replay.header("Linear-Signature"), original.header("Linear-Signature"));
  EXPECT_EQ(replay.header("Linear-Delivery"), original.header("Linear-Delivery"));

  control("/sandbox/webhooks/redeliver", {{"id", first["id"]}, {"fresh", true}});
  const Received fresh = receiver_.got().back();
  EXPECT_EQ(fresh.header("Linear-Signature"), server::hmacSha256Hex(kWebhookSecret, fresh.body));
  EXPECT_EQ(fresh.header("Linear-Delivery"), original.header("Linear-Delivery"));
  EXPECT_GE(fresh.payload()["webhookTimestamp"].get<std::int64_t>(),
            original.payload()["webhookTimestamp"].get<std::int64_t>());
  EXPECT_EQ(fresh.payload()["agentSession"], original.payload()["agentSession"]);

  EXPECT_EQ(post("/sandbox/webhooks/redeliver", {{"id", 999}}).status, 404);
  // The three above and the uninstall the test began with.
  EXPECT_EQ(controlGet("/sandbox/webhooks")["webhooks"].size(), 4u);
}

TEST_F(WebhooksOutTest, WithSignatureOnlyTheUndocumentedHeadersStayOut) {
  install();
  control("/sandbox/linear/webhook", {{"url", receiver_.url("/webhooks/linear")}, {"signatureOnly", true}});
  control("/sandbox/issues/VEL-1/delegate");
  const Received r = receiver_.got().back();
  EXPECT_EQ(r.header("Linear-Signature"), server::hmacSha256Hex(kWebhookSecret, r.body));
  for (const char* name : {"Linear-Delivery", "Linear-Event", "Linear-Timestamp"}) {
    EXPECT_TRUE(r.header(name).empty()) << name;
  }
  EXPECT_EQ(r.payload()["type"], "AgentSessionEvent");
}

TEST_F(WebhooksOutTest, AReceiverThatFailsOrIsGoneIsRecordedAndTheActionStillHappens) {
  install();
  receiver_.answer(500);
  json answer = control("/sandbox/issues/VEL-1/delegate");
  EXPECT_EQ(answer["webhooks"][0]["status"], 500);
  control("/sandbox/linear/webhook", {{"url", "http://127.0.0.1:1/webhooks/linear"}});
  answer = control("/sandbox/issues/VEL-1/delegate");
  EXPECT_EQ(answer["webhooks"][0]["status"], -1);
  EXPECT_FALSE(answer["webhooks"][0].value("error", std::string()).empty());
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-1")["sessions"].size(), 2u);
}

TEST_F(WebhooksOutTest, GitHubPingsANewHookAndSendsMergesSigned) {
  const std::string secret = "repo-secret-of-acme-app";
  json hook = control("/sandbox/github/hooks",
                      {{"repo", "acme/app"}, {"url", receiver_.url("/webhooks/github/acme/app")}, {"secret", secret}});
  control("/sandbox/github/hooks", {{"repo", "acme/web"}, {"url", receiver_.url("/webhooks/github/acme/web")},
                                    {"secret", "another"}});
  ASSERT_EQ(hook["webhooks"][0]["status"], 200) << hook.dump();
  auto got = receiver_.got();
  ASSERT_EQ(got.size(), 2u);
  const Received& ping = got[0];
  EXPECT_EQ(ping.path, "/webhooks/github/acme/app");
  EXPECT_EQ(ping.header("X-GitHub-Event"), "ping");
  EXPECT_EQ(ping.header("Content-Type"), "application/json");
  EXPECT_EQ(ping.header("X-Hub-Signature-256"), "sha256=" + server::hmacSha256Hex(secret, ping.body));
  EXPECT_EQ(ping.header("X-GitHub-Hook-ID"), std::to_string(hook["id"].get<int>()));
  EXPECT_EQ(ping.payload()["repository"]["full_name"], "acme/app");
  EXPECT_EQ(ping.payload()["hook_id"], hook["id"]);
  EXPECT_FALSE(ping.payload().value("zen", std::string()).empty());

  control("/sandbox/pulls", {{"repo", "acme/app"}, {"head", "vel-1-add-login"}, {"base", "main"}, {"title", "Add login"}});
  json merged = control("/sandbox/pulls/merge", {{"issue", "VEL-1"}});
  ASSERT_EQ(merged["webhooks"].size(), 1u);  // acme/web's hook hears nothing of acme/app
  got = receiver_.got();
  ASSERT_EQ(got.size(), 3u);
  const Received& merge = got.back();
  EXPECT_EQ(merge.header("X-GitHub-Event"), "pull_request");
  EXPECT_EQ(merge.header("X-Hub-Signature-256"), "sha256=" + server::hmacSha256Hex(secret, merge.body));
  json p = merge.payload();
  EXPECT_EQ(p["action"], "closed");
  EXPECT_EQ(p["pull_request"]["merged"], true);
  EXPECT_EQ(p["pull_request"]["head"]["ref"], "vel-1-add-login");
  EXPECT_EQ(p["pull_request"]["base"]["ref"], "main");
  EXPECT_EQ(p["repository"]["full_name"], "acme/app");
  std::set<std::string> deliveries;
  for (const Received& r : got) deliveries.insert(r.header("X-GitHub-Delivery"));
  EXPECT_EQ(deliveries.size(), 3u);

  EXPECT_EQ(post("/sandbox/github/hooks", {{"repo", "acme/app"}, {"url", receiver_.url("/x")}}).status, 400);
  EXPECT_EQ(post("/sandbox/github/hooks", {{"repo", "acme"}, {"url", receiver_.url("/x")}, {"secret", "s"}}).status, 400);
}

TEST_F(WebhooksOutTest, AHookOnTheSandboxsOwnReceiverVerifiesTheRepository) {
  // Registered without its hook, which a person then adds by hand.
  json reg = control("/sandbox/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL"}}, {"verified", false}});
  EXPECT_EQ(reg["verified"], false);
  json hook = control("/sandbox/github/hooks",
                      {{"repo", "acme/app"}, {"url", reg["url"]}, {"secret", reg["secret"]}});
  EXPECT_EQ(hook["webhooks"][0]["status"], 200) << hook.dump();
  EXPECT_EQ(controlGet("/sandbox/repos/acme/app")["verified"], true);
}

}  // namespace
}  // namespace kep::sandbox::testing
