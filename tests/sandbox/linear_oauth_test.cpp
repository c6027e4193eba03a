// Linear's OAuth as the relay meets it: install and sign-in round trips with PKCE, refresh
// rotation, revocation, and the GraphQL endpoint that takes the tokens.

#include "services_fixture.h"
#include "support/temp_dir.h"

namespace kep::sandbox::testing {
namespace {

// kViewer asks for the viewer with its organization. The tests tell who a token belongs to by the
// viewer id, and whether it is accepted by the status.
constexpr const char* kViewer = "query { viewer { id name email url organization { id name urlKey } } }";

// As this test and the next show, the boolean passed to code and install separates an app install
// (true, which turns "installed" on) from a person's sign-in (false, which leaves it off).
TEST_F(ServicesTest, AnInstallWithPKCEGivesTheAppsTokenAndTheAppJoinsTheWorkspace) {
  EXPECT_EQ(controlGet("/sandbox/linear/app")["installed"], false);
  const std::string c = code(true);
  ASSERT_FALSE(c.empty());
  Reply tokens = exchange(c);
  ASSERT_EQ(tokens.status, 200) << tokens.body.dump();
  EXPECT_EQ(tokens.body["token_type"], "Bearer");
  // 86400 seconds is a 24-hour lifetime under the fixture's default options.
  EXPECT_EQ(tokens.body["expires_in"], 86400);
  const std::string access = tokens.body["access_token"];
  EXPECT_FALSE(tokens.body["refresh_token"].get<std::string>().empty());
  EXPECT_NE(access, tokens.body["refresh_token"].get<std::string>());
  EXPECT_EQ(controlGet("/sandbox/linear/app")["installed"], true);

  // With the app's token, the viewer is the app's own user, in the sandbox's organization.
  Reply viewer = linear(access, kViewer);
  ASSERT_EQ(viewer.status, 200) << viewer.body.dump();
  EXPECT_EQ(viewer.body["data"]["viewer"]["id"], "linear-app-user-kep");
  EXPECT_EQ(viewer.body["data"]["viewer"]["organization"]["id"], "linear-org-sandbox");
  EXPECT_EQ(viewer.body["data"]["viewer"]["organization"]["urlKey"], "sandbox");
  Reply org = linear(access, "query { organization { id name urlKey } }");
  EXPECT_EQ(org.body["data"]["organization"]["name"], "Sandbox");

  // A code is good once; a second exchange is a replay, and what the first gave is taken back.
  Reply again = exchange(c);
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.body["error"], "invalid_grant");
  EXPECT_EQ(linear(access, kViewer).status, 401);
}

TEST_F(ServicesTest, APersonSigningInIsThePersonNotTheApp) {
  Tokens t = install(false);
  Reply viewer = linear(t.access, kViewer);
  ASSERT_EQ(viewer.status, 200) << viewer.body.dump();
  EXPECT_EQ(viewer.body["data"]["viewer"]["id"], "linear-user-sandbox");
  EXPECT_EQ(viewer.body["data"]["viewer"]["email"], "dev@sandbox.test");
  EXPECT_EQ(controlGet("/sandbox/linear/app")["installed"], false);  // signing in installs nothing
}

TEST_F(ServicesTest, AuthorizeRefusesWhatLinearRefuses) {
  struct Case {
    const char* name;
    // An empty value means "remove this parameter". For example, {"state", ""} sends the authorize
    // request with no state at all.
    std::map<std::string, std::string> change;  // an empty value removes the parameter
    // This field sorts the cases into two groups. Client or callback problems are answered on the
    // page itself with a 400 and no Location, so nothing goes to an untrusted callback. The other
    // problems are redirected back with an error parameter.
    bool redirects;                              // false: refused on the page, nothing sent back
    const char* error;
  };
  const std::vector<Case> cases = {
      {"unknown client", {{"client_id", "someone-else"}}, false, ""},
      {"foreign callback", {{"redirect_uri", "https://evil.example/cb"}}, false, ""},
      {"look-alike host", {{"redirect_uri", "http://127.0.0.1.evil.example/cb"}}, false, ""},
      {"no state", {{"state", ""}}, true, "invalid_request"},
      {"no PKCE", {{"code_challenge", ""}}, true, "invalid_request"},
      {"plain PKCE", {{"code_challenge_method", "plain"}}, true, "invalid_request"},
      {"implicit flow", {{"response_type", "token"}}, true, "unsupported_response_type"},
      {"unknown scope", {{"scope", "read,everything"}}, true, "invalid_scope"},
      {"agent scope for a person", {{"scope", "read,app:assignable"}, {"actor", ""}}, true, "invalid_scope"},
  };
  // Each case starts from a fresh set of app-install parameters, so one case's changes never carry
  // into the next.
  for (const Case& c : cases) {
    auto params = authorizeParams(true);
    for (const auto& [k, v] : c.change) {
      if (v.empty()) {
        params.erase(k);
      } else {
        params[k] = v;
      }
    }
    // The only refusal that combines two changes is "agent scope for a person". It removes the
    // actor parameter and asks for app:assignable, and gets invalid_scope back.
    auto res = authorize(params);
    ASSERT_TRUE(res) << c.name;
    const std::string location = res->get_header_value("Location");
    if (c.redirects) {
      EXPECT_EQ(res->status, 302) << c.name;
      EXPECT_EQ(locationParam(location, "error"), c.error) << c.name << ": " << location;
      // A refused redirect must carry no code beside its error.
      EXPECT_TRUE(locationParam(location, "code").empty()) << c.name;
    } else {
      EXPECT_EQ(res->status, 400) << c.name;
      EXPECT_TRUE(location.empty()) << c.name << ": " << location;
    }
  }
  // None of the refused requests installed the app.
  EXPECT_EQ(controlGet("/sandbox/linear/app")["installed"], false);
}

TEST_F(ServicesTest, TheTokenEndpointChecksVerifierSecretAndCallback) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> change;
    int status;
    const char* error;
  };
  const std::vector<Case> cases = {
      {"wrong verifier", {{"code_verifier", "another-verifier-of-enough-length-0123456789"}}, 400, "invalid_grant"},
      {"no verifier", {{"code_verifier", ""}}, 400, "invalid_grant"},
      {"wrong secret", {{"client_secret", "guess"}}, 401, "invalid_client"},
      {"other callback", {{"redirect_uri", "http://127.0.0.1:9/other"}}, 400, "invalid_grant"},
      {"unknown code", {{"code", "not-a-code"}}, 400, "invalid_grant"},
      {"unknown grant type", {{"grant_type", "password"}}, 400, "unsupported_grant_type"},
  };
  // One code is shared by all the cases, which is only sound because a refused exchange does not
  // use it up.
  const std::string c = code(true);
  for (const Case& k : cases) {
    std::map<std::string, std::string> fields = {{"grant_type", "authorization_code"},
                                                 {"code", c},
                                                 {"redirect_uri", redirectURI()},
                                                 {"client_id", "kep-sandbox"},
                                                 {"client_secret", kClientSecret},
                                                 {"code_verifier", kVerifier}};
    // Here an empty value is sent as an empty field rather than removed, so "no verifier" posts
    // code_verifier with nothing in it.
    for (const auto& [key, v] : k.change) fields[key] = v;
    Reply r = form("/linear/oauth/token", fields);
    EXPECT_EQ(r.status, k.status) << k.name << ": " << r.body.dump();
    EXPECT_EQ(r.body["error"], k.error) << k.name;
    // A wrong client secret is 401 invalid_client; every other case is 400.
    EXPECT_FALSE(r.body.contains("access_token")) << k.name;
  }
  // None of the refusals used the code up.
  EXPECT_EQ(exchange(c).status, 200);
}

// Each refresh hands out a new access token and a new refresh token. The refresh token it was
// given stops working, while the newest one keeps the chain going.
TEST_F(ServicesTest, ARefreshRotatesAndAUsedRefreshTokenIsInvalidGrant) {
  Tokens first = install();
  Reply renewed = refresh(first.refresh);
  ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
  const std::string access = renewed.body["access_token"], next = renewed.body["refresh_token"];
  EXPECT_NE(access, first.access);
  EXPECT_NE(next, first.refresh);
  EXPECT_EQ(linear(access, kViewer).status, 200);

  Reply replayed = refresh(first.refresh);
  EXPECT_EQ(replayed.status, 400);
  EXPECT_EQ(replayed.body["error"], "invalid_grant");
  // A refresh token that was never issued gives the same error as a used one.
  EXPECT_EQ(refresh("lin_refresh_unknown").body["error"], "invalid_grant");

  // The newest refresh token still works, and the chain goes on.
  Reply third = refresh(next);
  ASSERT_EQ(third.status, 200) << third.body.dump();
  EXPECT_EQ(linear(third.body["access_token"], kViewer).status, 200);
}

// Revoking the person's access token also kills its refresh token. Uninstalling the app kills both
// of the app's tokens.
TEST_F(ServicesTest, RevokingEndsTheGrantAndUninstallingEndsTheAppsTokens) {
  Tokens person = install(false);
  Reply revoked = form("/linear/oauth/revoke", {{"token", person.access}});
  EXPECT_EQ(revoked.status, 200);
  EXPECT_EQ(linear(person.access, kViewer).status, 401);
  EXPECT_EQ(refresh(person.refresh).body["error"], "invalid_grant");
  // Revoking a token that was never issued still answers 200, so the answer does not show whether
  // a token exists.
  EXPECT_EQ(form("/linear/oauth/revoke", {{"token", "never-issued"}}).status, 200);  // tells nothing

  Tokens app = install();
  control("/sandbox/linear/uninstall");
  EXPECT_EQ(controlGet("/sandbox/linear/app")["installed"], false);
  Reply refused = linear(app.access, kViewer);
  EXPECT_EQ(refused.status, 401);
  // The refusal is a GraphQL error whose extensions code is AUTHENTICATION_ERROR, sent with HTTP
  // 401.
  EXPECT_EQ(refused.body["errors"][0]["extensions"]["code"], "AUTHENTICATION_ERROR");
  EXPECT_EQ(refresh(app.refresh).body["error"], "invalid_grant");
  // A second uninstall has no installation to remove and answers 409.
  EXPECT_EQ(post("/sandbox/linear/uninstall", json::object()).status, 409);  // nothing left to remove
}

TEST_F(ServicesTest, AnExpiredAccessTokenIsRefusedUntilRefreshed) {
  // A zero TTL makes every token expire as soon as it is issued. The options take effect only on
  // restart, hence the restart() call.
  options_.linearTokenTTL = std::chrono::seconds(0);
  restart();
  Tokens t = install();
  Reply expired = linear(t.access, kViewer);
  EXPECT_EQ(expired.status, 401);
  EXPECT_TRUE(expired.body["data"].is_null());
  EXPECT_NE(expired.body["errors"][0]["message"].get<std::string>().find("expired"), std::string::npos);
  Reply renewed = refresh(t.refresh);
  ASSERT_EQ(renewed.status, 200) << renewed.body.dump();
  // A refreshed token gets the same zero lifetime, so expires_in is 0.
  EXPECT_EQ(renewed.body["expires_in"], 0);

  // A lifetime long enough to use: the same token then works.
  options_.linearTokenTTL = std::chrono::seconds(3600);
  restart();
  EXPECT_EQ(linear(install().access, kViewer).status, 200);
}

TEST_F(ServicesTest, TheAppsSecretsAndGrantsSurviveARestart) {
  kep::testing::TempDir dir;
  options_.stateFile = dir / "sandbox.sqlite";
  // With both secrets cleared, the server creates them itself. The test then checks that the
  // server keeps them across a restart instead of generating new ones.
  options_.linearClientSecret.clear();  // made at random, then kept
  options_.linearWebhookSecret.clear();
  restart();
  const json app = controlGet("/sandbox/linear/app");
  const std::string secret = app["clientSecret"];
  EXPECT_GE(secret.size(), 32u);
  EXPECT_NE(app["webhookSecret"].get<std::string>(), secret);
  // The install must present the generated secret, since the fixture's usual client secret no
  // longer matches.
  Tokens t = install(true, secret);

  // After a restart, the secrets, the webhook id, the installed flag and the token grants are all
  // read back from the state file.
  restart();
  const json again = controlGet("/sandbox/linear/app");
  EXPECT_EQ(again["clientSecret"].get<std::string>(), secret);
  EXPECT_EQ(again["webhookSecret"], app["webhookSecret"]);
  EXPECT_EQ(again["webhookId"], app["webhookId"]);
  EXPECT_EQ(again["installed"], true);
  EXPECT_EQ(linear(t.access, kViewer).status, 200);
  Reply renewed = refresh(t.refresh, secret);
  ASSERT_EQ(renewed.status, 200) << renewed.body.dump();

  // The file holds digests only.
  server_->Stop();
  const std::string content = readStateFiles(options_.stateFile);
  EXPECT_FALSE(content.empty());
  for (const std::string& token : {t.access, t.refresh, renewed.body["access_token"].get<std::string>(),
                                  renewed.body["refresh_token"].get<std::string>()}) {
    EXPECT_EQ(content.find(token), std::string::npos);
  }
  // The server is started again, leaving the sandbox running as the test found it.
  start();
}

TEST_F(ServicesTest, GraphQLNeedsAnIssuedToken) {
  // Both an empty token and one that was never issued get a 401 with null data.
  for (const std::string token : {"", "lin_oauth_never_issued"}) {
    Reply r = linear(token, kViewer);
    EXPECT_EQ(r.status, 401) << token;
    EXPECT_TRUE(r.body["data"].is_null()) << token;
  }
  // A machine token of the sandbox's own relay is no Linear token.
  EXPECT_EQ(linear(machine("m"), kViewer).status, 401);
}

TEST_F(ServicesTest, TheAppPagesItsSessionsNewestFirstAndLinksThem) {
  const std::string token = install().access;
  // Only the stand-in's answers here: the relay hears nothing, so it touches no session.
  control("/sandbox/linear/webhook", {{"url", ""}});
  control("/sandbox/teams", {{"key", "VEL"}});
  control("/sandbox/issues", {{"title", "Add login"}, {"labels", {"repo/app"}}});
  std::vector<std::string> ids;
  // There are 52 delegations, two more than a page of 50. Newest first, the first page opens with
  // ids[51], and the second page holds only ids[1] and then ids[0].
  for (int i = 0; i < 52; ++i) ids.push_back(control("/sandbox/issues/VEL-1/delegate")["agentSessionId"].get<std::string>());
  constexpr const char* kSessions =
      "query($after: String) { agentSessions(first: 50, after: $after) { nodes { id status createdAt appUser { id } "
      "issue { id identifier team { id key } labels { nodes { name } } } } pageInfo { hasNextPage endCursor } } }";
  Reply first = linear(token, kSessions, {{"after", nullptr}});
  ASSERT_EQ(first.status, 200) << first.body.dump();
  const json& page = first.body["data"]["agentSessions"];
  ASSERT_EQ(page["nodes"].size(), 50u);
  EXPECT_EQ(page["nodes"][0]["id"].get<std::string>(), ids.back());
  EXPECT_EQ(page["nodes"][0]["status"], "pending");
  EXPECT_EQ(page["nodes"][0]["appUser"]["id"], "linear-app-user-kep");
  EXPECT_EQ(page["nodes"][0]["issue"]["identifier"], "VEL-1");
  EXPECT_EQ(page["nodes"][0]["issue"]["team"]["key"], "VEL");
  EXPECT_EQ(page["nodes"][0]["issue"]["labels"]["nodes"][0]["name"], "repo/app");
  EXPECT_EQ(page["pageInfo"]["hasNextPage"], true);
  Reply second = linear(token, kSessions, {{"after", page["pageInfo"]["endCursor"]}});
  const json& rest = second.body["data"]["agentSessions"];
  ASSERT_EQ(rest["nodes"].size(), 2u);
  EXPECT_EQ(rest["nodes"][0]["id"].get<std::string>(), ids[1]);
  EXPECT_EQ(rest["nodes"][1]["id"].get<std::string>(), ids[0]);
  EXPECT_EQ(rest["pageInfo"]["hasNextPage"], false);
  // An unknown cursor is a GraphQL error, not an empty page.
  EXPECT_FALSE(linear(token, kSessions, {{"after", "no-such-cursor"}}).body["errors"].is_null());

  constexpr const char* kUpdate =
      "mutation($id: String!, $input: AgentSessionUpdateInput!) { agentSessionUpdate(id: $id, input: $input) { "
      "success } }";
  const json links = {{"externalUrls", {{{"label", "kep dashboard"}, {"url", "http://127.0.0.1:7870/dashboard"}}}}};
  Reply updated = linear(token, kUpdate, {{"id", ids.back()}, {"input", links}});
  ASSERT_EQ(updated.status, 200) << updated.body.dump();
  EXPECT_EQ(updated.body["data"]["agentSessionUpdate"]["success"], true);
  // An external link with a label but no url is refused with an error.
  Reply bad = linear(token, kUpdate, {{"id", ids.back()}, {"input", {{"externalUrls", {{{"label", "x"}}}}}}});
  EXPECT_FALSE(bad.body["errors"].is_null());
  json detail = controlGet("/sandbox/issues/VEL-1");
  // The issue detail lists its sessions oldest first, so back() is the one updated through
  // agentSessionUpdate above.
  const json& newest = detail["sessions"].back();
  EXPECT_EQ(newest["externalUrls"][0]["url"], "http://127.0.0.1:7870/dashboard");
  EXPECT_EQ(newest["status"], "active");  // a linked session no longer waits for the agent
}

TEST_F(ServicesTest, TheRelaysRoutingAndPlanningReadsAreAnswered) {
  const std::string token = install().access;
  control("/sandbox/teams", {{"key", "VEL"}});
  json project = control("/sandbox/projects", {{"name", "Checkout"}, {"teams", {"VEL"}}});
  control("/sandbox/issues", {{"title", "Add login"}, {"labels", {"repo/app"}}});
  Reply issue = linear(token, "query($id: String!) { issue(id: $id) { id identifier team { id key } labels { nodes { name } } } }",
                       {{"id", "VEL-1"}});
  ASSERT_EQ(issue.status, 200) << issue.body.dump();
  EXPECT_EQ(issue.body["data"]["issue"]["team"]["key"], "VEL");
  EXPECT_EQ(issue.body["data"]["issue"]["labels"]["nodes"][0]["name"], "repo/app");
  constexpr const char* kProject =
      "query($id: String!) { project(id: $id) { id name status { name } teams { nodes { key } } } }";
  // A new project reads as Backlog until the control API sets its status.
  EXPECT_EQ(linear(token, kProject, {{"id", project["id"]}}).body["data"]["project"]["status"]["name"], "Backlog");
  control("/sandbox/projects/" + project["id"].get<std::string>() + "/status", {{"status", "Planned"}});
  Reply planned = linear(token, kProject, {{"id", project["id"]}});
  EXPECT_EQ(planned.body["data"]["project"]["status"]["name"], "Planned");
  EXPECT_EQ(planned.body["data"]["project"]["teams"]["nodes"][0]["key"], "VEL");
}

}  // namespace
}  // namespace kep::sandbox::testing
