// The relay over loopback HTTP: browser sign-in and install, and every /v1 route.

#include <future>

#include "kep/base/fs.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/service/admin.h"
#include "relay/service/service.h"
#include "relay/store/crypto.h"
#include "world.h"

namespace kep::relayd::testing {
namespace {

using Service = RelayWorld;
using store::Id;

// Walks the whole device flow: bob installs the app, ann opens the approval page, the machine
// polls /v1/device/token while it is pending, ann approves, and the next poll returns the token
// once.
TEST_F(Service, SignInThroughTheDevicePageByRedirectsAlone) {
  install(bob());
  // Installing asks Linear for the app with the agent scopes, state and PKCE.
  const std::string auth = linear_->lastAuthorize();
  // Each check includes the trailing '&', so it also requires another parameter after this one;
  // the same scopes in another order, or as the URL's last parameter, would fail.
  EXPECT_NE(auth.find("actor=app&"), std::string::npos) << auth;
  EXPECT_NE(auth.find("scope=read,write,issues:create,comments:create,app:assignable,app:mentionable&"), std::string::npos) << auth;

  // approvalPage fills both through the out-pointers: device is what the machine posts as
  // deviceCode, code is the short one the page shows to the person.
  std::string device, code;
  Page page = approvalPage(ann(), &device, &code);
  ASSERT_EQ(page.status, 200) << page.body;
  // The person's sign-in is plain: scope read, no actor.
  EXPECT_NE(linear_->lastAuthorize().find("scope=read&"), std::string::npos);
  EXPECT_EQ(linear_->lastAuthorize().find("actor="), std::string::npos);
  // Nine characters with a dash at index 4, and the other eight from the twenty-letter set below.
  // For example "BCDF-GHJK" passes, while a digit, a vowel or a lowercase letter fails.
  ASSERT_EQ(code.size(), 9u) << code;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i == 4) EXPECT_EQ(code[i], '-') << code;
    else EXPECT_NE(std::string_view("BCDFGHJKLMNPQRSTVWXZ").find(code[i]), std::string_view::npos) << code;
  }
  EXPECT_NE(page.body.find(code), std::string::npos);
  EXPECT_NE(page.body.find("ann@acme.test"), std::string::npos);
  EXPECT_NE(page.body.find("Acme"), std::string::npos);
  // The approval page must carry a restrictive Content-Security-Policy and send no Referer when
  // the person follows a link away from it.
  EXPECT_NE(page.header("Content-Security-Policy").find("default-src 'none'"), std::string::npos);
  EXPECT_EQ(page.header("Referrer-Policy"), "no-referrer");
  ASSERT_TRUE(browser_.cookies[base_.substr(7)].count("kep_relay_session"));

  // The whole body is compared, so a pending answer must carry nothing but its status.
  Reply pending = call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump());
  EXPECT_EQ(pending.body, json({{"status", "pending"}}));

  // The form posts the shown code, the CSRF value read from this same page, and the decision.
  Page done = browser_.post(base_ + "/device", {{"code", code}, {"csrf", csrfOf(page.body)}, {"decision", "approve"}});
  ASSERT_EQ(done.status, 200) << done.body;
  // After approval the same device code yields the token and the person it belongs to.
  Reply tok = call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump());
  ASSERT_EQ(tok.body.value("status", ""), "approved") << tok.raw;
  const std::string token = tok.body.value("token", "");
  // 64 characters; LinearRoutesNeedAMachinesToken uses a forged token of this same length.
  EXPECT_EQ(token.size(), 64u);
  EXPECT_EQ(tok.body["me"]["email"], "ann@acme.test");
  EXPECT_EQ(tok.body["me"]["tenant"], "Acme");
  EXPECT_EQ(tok.body["me"]["linearId"], "u-ann");
  EXPECT_EQ(tok.body["me"]["linearName"], "Ann");
  // The token is shown once; the code is used up.
  Reply later = call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump());
  EXPECT_EQ(later.body, json({{"status", "expired"}}));
  Reply me = call("GET", "/v1/me", token);
  ASSERT_EQ(me.status, 200);
  EXPECT_EQ(me.body["email"], "ann@acme.test");
  // Stored only as its hash (the database file and its write-ahead log hold no token).
  for (const std::string& f : {cfg_.sqlite_path, cfg_.sqlite_path + "-wal"}) {
    // The -wal file must exist and be readable, so this test expects the store to run with a
    // write-ahead log.
    auto raw = kep::fs::readFile(f);
    ASSERT_TRUE(raw.has_value()) << f;
    EXPECT_EQ(raw->find(token), std::string::npos) << f;
  }
  // The store is looked up by the token's SHA-256 hex, the only form it keeps. The outer check is
  // for the call succeeding, the inner one for a match.
  auto found = relay_->service().store().authenticate(crypto::sha256Hex(token));
  ASSERT_TRUE(found && *found);
  EXPECT_EQ((*found)->person.email, "ann@acme.test");
  // A used code's page says so.
  Page used = browser_.get(base_ + "/device?code=" + code);
  // A used code gets 410. An unknown code gets 404 in WrongExpiredAndGuessedCodes.
  EXPECT_EQ(used.status, 410);
}

// A denied approval ends the device flow as denied. A person from a workspace with no install gets
// a page without an Approve button, and a forced approval does not go through.
TEST_F(Service, DenyAndAnOrganizationWithoutTheApp) {
  install(bob());
  std::string device, code;
  Page page = approvalPage(ann(), &device, &code);
  ASSERT_EQ(page.status, 200);
  ASSERT_EQ(browser_.post(base_ + "/device", {{"code", code}, {"csrf", csrfOf(page.body)}, {"decision", "deny"}}).status, 200);
  EXPECT_EQ(call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump()).body, json({{"status", "denied"}}));

  Browser other;
  // Swapping in a fresh Browser gives eve a cookie jar without ann's session. The swap at the end
  // puts ann's browser back.
  std::swap(other, browser_);
  // Only bob's workspace installed the app, so eve's organization has no install.
  Page globex = approvalPage(eve(), &device, &code);
  ASSERT_EQ(globex.status, 200);
  EXPECT_NE(globex.body.find("An admin of the workspace must open"), std::string::npos) << globex.body;
  EXPECT_NE(globex.body.find("/linear/install"), std::string::npos);
  EXPECT_EQ(csrfOf(globex.body), "");  // no Approve button
  // Posting an approval anyway is refused.
  std::string sid = browser_.cookies[base_.substr(7)]["kep_relay_session"];
  ASSERT_FALSE(sid.empty());
  auto sealer = crypto::Sealer::fromKeyFile(cfg_.secret_key_file);
  // The CSRF value is derived from the session id with the relay's own key under the "csrf" label,
  // so it is a valid one. The 409 therefore comes from the missing install, not from a bad token.
  Page forced = browser_.post(base_ + "/device", {{"code", code}, {"csrf", sealer->derive("csrf", sid)}, {"decision", "approve"}});
  EXPECT_EQ(forced.status, 409) << forced.body;
  // The refused approval left the device code pending.
  EXPECT_EQ(call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump()).body, json({{"status", "pending"}}));
  std::swap(other, browser_);
}

TEST_F(Service, InstallingAgainReplacesTheTokensSealed) {
  install(bob());
  install(bob());
  auto tokens = linear_->appTokens();
  // Two installs made two app tokens; the stored organization must hold the second one, tokens[1].
  ASSERT_EQ(tokens.size(), 2u);
  // The relay is stopped before the test opens the same SQLite file directly.
  stop();
  auto st = store::openSqlite(cfg_.sqlite_path);
  ASSERT_TRUE(st.has_value());
  // The row is read back by upserting the same organization id, and the install's fields are
  // expected to survive that.
  auto org = (*st)->upsertOrganization("o-acme", "Acme", "acme", 0);
  ASSERT_TRUE(org.has_value());
  EXPECT_TRUE(org->installed);
  EXPECT_EQ(org->app_user_id, "app-o-acme");
  auto sealer = crypto::Sealer::fromKeyFile(cfg_.secret_key_file);
  // Each sealed value opens only under its own label, "access:" or "refresh:" followed by the
  // organization id. value_or("") turns a failed open into a mismatch instead of an exception.
  EXPECT_EQ(sealer->open(org->access_token, "access:o-acme").value_or(""), tokens[1]);
  EXPECT_EQ(sealer->open(org->refresh_token, "refresh:o-acme").value_or(""), "refresh-" + tokens[1]);
  for (const std::string& f : {cfg_.sqlite_path, cfg_.sqlite_path + "-wal"}) {
    auto raw = kep::fs::readFile(f);
    // Unlike the sign-in test, the -wal file may be absent here, so a missing file is skipped, not
    // failed.
    if (raw) {
      EXPECT_EQ(raw->find(tokens[1]), std::string::npos) << f;
    }
  }
  // The test's own store handle is closed before start() opens the store again.
  st->reset();
  start();
}

TEST_F(Service, ForgedStateReplayedCallbackAndMissingCsrfAreRefused) {
  install(bob());
  linear_->signIn(ann());
  Reply start = call("POST", "/v1/device", "", "{}");
  const std::string code = start.body.value("userCode", "");
  // Stop at Linear's authorize redirect and look at the state.
  Page to_linear = browser_.get(base_ + "/device?code=" + code, false);
  // Passing false keeps the browser from following the redirect, so the Location header pointing
  // at Linear can be read.
  ASSERT_EQ(to_linear.status, 302);
  const std::string loc = to_linear.header("Location");
  auto at = loc.find("state=");
  ASSERT_NE(at, std::string::npos) << loc;
  // The state is taken as the run of lowercase hex digits after "state=". For example,
  // "state=9f…e1&code_challenge=…" stops at the '&'.
  const std::string state = loc.substr(at + 6, loc.find_first_not_of("0123456789abcdef", at + 6) - at - 6);
  ASSERT_EQ(state.size(), 64u) << loc;
  // A state the relay never made, and the right state from another browser.
  EXPECT_EQ(browser_.get(base_ + "/linear/callback?code=x&state=" + std::string(64, 'a')).status, 400);
  Browser stranger;
  // The stranger has no cookies. Its callback carries the right state and is still refused, and
  // this try uses up the state.
  Page stolen = stranger.get(base_ + "/linear/callback?code=code-1&state=" + state);
  EXPECT_EQ(stolen.status, 400);
  // Each state is good once (the stranger's try used it up).
  Page replay = browser_.get(base_ + "/linear/callback?code=code-1&state=" + state);
  // The right browser now gets 400 as well, so each state is accepted at most once, whoever
  // presents it.
  EXPECT_EQ(replay.status, 400);

  std::string device, code2;
  Page page = approvalPage(ann(), &device, &code2);
  ASSERT_EQ(page.status, 200);
  // Three wrong CSRF values: empty, 64 zeros, and the right value with one extra character. Each
  // must be refused with 403.
  for (const std::string& csrf : {std::string(), std::string(64, '0'), csrfOf(page.body) + "0"}) {
    Page p = browser_.post(base_ + "/device", {{"code", code2}, {"csrf", csrf}, {"decision", "approve"}});
    EXPECT_EQ(p.status, 403) << csrf;
  }
  // Without the session cookie the right token is refused too.
  Browser bare;
  EXPECT_EQ(bare.post(base_ + "/device", {{"code", code2}, {"csrf", csrfOf(page.body)}, {"decision", "approve"}}).status, 403);
  // None of the refused posts approved the device.
  EXPECT_EQ(call("POST", "/v1/device/token", "", json{{"deviceCode", device}}.dump()).body, json({{"status", "pending"}}));
}

// Wrong codes from one address are counted, and after five of them the next request is refused
// even when its code is real.
TEST_F(Service, WrongExpiredAndGuessedCodes) {
  Page wrong = browser_.get(base_ + "/device?code=ZZZZ-ZZZZ");
  EXPECT_EQ(wrong.status, 404);
  EXPECT_NE(wrong.body.find("That code is not valid"), std::string::npos);
  // Four more wrong codes from this address, and the sixth try is refused whatever it is.
  for (const char* c : {"BBBB-BBBB", "<script>", "12345678", "CCCC-CCCC"}) {
    EXPECT_EQ(browser_.get(base_ + "/device?code=" + std::string(c)).status, 404) << c;
  }
  Reply start = call("POST", "/v1/device", "", "{}");
  // verificationUrl holds a valid, fresh code. The 429 shows the limit counts earlier failures
  // from this address, not whether this code is right.
  Page limited = browser_.get(start.body.value("verificationUrl", ""));
  EXPECT_EQ(limited.status, 429);
  // std::stoi throws on a missing header, which fails the test. The accepted range is 1 to 61
  // seconds.
  auto retry = std::stoi(limited.header("Retry-After"));
  EXPECT_GE(retry, 1);
  EXPECT_LE(retry, 61);
}

TEST_F(Service, ExpiredCodes) {
  stop();
  // A 1 ms lifetime, so the code expires almost as soon as it is made.
  cfg_.device_ttl = std::chrono::milliseconds(1);
  start();
  Reply start = call("POST", "/v1/device", "", "{}");
  ASSERT_EQ(start.status, 200);
  // expiresIn is given in whole seconds, so a 1 ms lifetime reports 0.
  EXPECT_EQ(start.body["expiresIn"], 0);
  // This polls until the code shows as expired, since the first try may come within the
  // millisecond.
  ASSERT_TRUE(waitUntil([&] {
    return call("POST", "/v1/device/token", "", json{{"deviceCode", start.body["deviceCode"]}}.dump()).body ==
           json({{"status", "expired"}});
  }));
  // An expired code's page answers 410, the same as a used one.
  EXPECT_EQ(browser_.get(start.body.value("verificationUrl", "")).status, 410);
}

TEST_F(Service, HelloMeAndTheRegistry) {
  install(bob());
  const std::string token = signIn(bob());
  // The team is given as "vel" and comes back as "VEL", so team keys are uppercased.
  json me = hello(token, "acme/app", "box-a", "vel");
  EXPECT_EQ(me["machine"], "box-a");
  EXPECT_EQ(me["teams"], json({"VEL"}));  // registered by the hello, for its team
  Reply repos = call("GET", "/v1/repos", token);
  ASSERT_EQ(repos.status, 200);
  EXPECT_EQ(repos.body, json::parse(R"({"repos":[{"repo":"acme/app","alias":"","description":"","teams":["VEL"],"defaultFor":["VEL"]}]})"));
  // A known repository is never changed by a hello.
  hello(token, "ACME/app", "box-a", "OPS");
  EXPECT_EQ(call("GET", "/v1/repos", token).body["repos"][0]["teams"], json({"VEL"}));

  // A POST carrying only a repo is a look-up. It returns the webhook URL with the repo lowercased,
  // the secret, and verified false.
  Reply look = call("POST", "/v1/repos", token, R"({"repo":"Acme/App"})");
  ASSERT_EQ(look.status, 200) << look.raw;
  EXPECT_EQ(look.body["url"], base_ + "/webhooks/github/acme/app");
  const std::string secret = look.body.value("secret", "");
  EXPECT_EQ(secret.size(), 64u);
  EXPECT_EQ(look.body["verified"], false);
  // Registering changes the fields but keeps the secret. The alias is lowercased and the teams are
  // uppercased.
  Reply reg = call("POST", "/v1/repos", token,
                   R"({"repo":"acme/app","alias":"App","description":"the app","teams":["vel","web"],"defaultFor":["WEB"]})");
  ASSERT_EQ(reg.status, 200) << reg.raw;
  EXPECT_EQ(reg.body["secret"], secret);
  EXPECT_EQ(reg.body["alias"], "app");
  EXPECT_EQ(reg.body["teams"], json({"VEL", "WEB"}));
  EXPECT_EQ(reg.body["defaultFor"], json({"WEB"}));
  // Looking up an unknown repository still answers 200, with an empty secret, and adds no row: the
  // list stays at one.
  Reply unknown = call("POST", "/v1/repos", token, R"({"repo":"acme/other"})");
  ASSERT_EQ(unknown.status, 200);
  EXPECT_EQ(unknown.body["secret"], "");
  EXPECT_EQ(call("GET", "/v1/repos", token).body["repos"].size(), 1u);
  // Registering acme/app for WEB adds WEB to the machine's teams.
  EXPECT_EQ(call("GET", "/v1/me", token).body["teams"], json({"VEL", "WEB"}));
  // A repository named like a domain keeps its dots in its alias; anything else stays out.
  for (const auto& [alias, status] : std::vector<std::pair<std::string, int>>{
           {"example.com", 200}, {"my-site_2.io", 200}, {".hidden", 400}, {"trailing.", 400},
           {"../x", 400}, {"a/b", 400}, {"has space", 400}, {std::string(51, 'a'), 400}}) {
    // Dots inside an alias are allowed. A leading or trailing dot, a slash, a space or 51
    // characters makes the request fail with 400.
    const json body = {{"repo", "acme/site"}, {"alias", alias}, {"teams", {"VEL"}}};
    EXPECT_EQ(call("POST", "/v1/repos", token, body.dump()).status, status) << alias;
  }

  ASSERT_EQ(call("POST", "/v1/status", token, R"({"jobs":[{"ref":"VEL-1","kind":"issue","status":"running","updatedAt":"2026-12-15T06:30:08Z"}]})").status, 200);
  auto machines = relay_->service().store().machines(0, false);
  ASSERT_TRUE(machines.has_value());
  ASSERT_EQ(machines->size(), 1u);
  // The stored status body keeps the reported job's ref.
  EXPECT_NE(machines->front().status_body.find("\"VEL-1\""), std::string::npos);
}

TEST_F(Service, LeasesHolderTextAndRelease) {
  install(bob());
  const std::string a = signIn(bob()), b = signIn(ann());
  hello(a, "acme/app", "box-a");
  hello(b, "acme/app", "box-b");
  Reply got = call("POST", "/v1/leases/VEL-12", a, "{}");
  EXPECT_EQ(got.body, json({{"ref", "VEL-12"}, {"granted", true}}));
  // Asking again for a lease already held is granted again, not refused.
  EXPECT_EQ(call("POST", "/v1/leases/VEL-12", a, "{}").body["granted"], true);
  Reply refused = call("POST", "/v1/leases/VEL-12", b, "{}");
  EXPECT_EQ(refused.body["granted"], false);
  // The holder is written as the machine name followed by the person's email in parentheses.
  EXPECT_EQ(refused.body["holder"], "box-a (bob@acme.test)");
  EXPECT_NE(refused.body.value("reason", "").find("VEL-12 is being built by box-a (bob@acme.test) since "), std::string::npos);
  Reply steal = call("DELETE", "/v1/leases/VEL-12", b);
  // Only the holder may release a lease; anyone else gets 409 with the holder named.
  EXPECT_EQ(steal.status, 409);
  EXPECT_EQ(steal.body["error"], "VEL-12 is held by box-a (bob@acme.test)");
  EXPECT_EQ(call("DELETE", "/v1/leases/VEL-12", a).status, 200);
  EXPECT_EQ(call("POST", "/v1/leases/VEL-12", b, "{}").body["granted"], true);
  // Encoded refs: a project lease keeps its colon, a slash travels as %2F.
  EXPECT_EQ(call("POST", "/v1/leases/PROJECT:abc", a, "{}").body["ref"], "PROJECT:abc");
  EXPECT_EQ(call("POST", "/v1/leases/a%2Fb", a, "{}").body["ref"], "a/b");
  // Logging out releases the machine's leases.
  ASSERT_EQ(call("POST", "/v1/logout", a, "{}").status, 200);
  EXPECT_EQ(call("GET", "/v1/me", a).status, 401);
  EXPECT_EQ(call("POST", "/v1/leases/a%2Fb", b, "{}").body["granted"], true);
}

TEST_F(Service, ALeaseWhoseHolderWasNotSeenForTheTtlPasses) {
  stop();
  cfg_.lease_ttl = std::chrono::milliseconds(1);
  start();
  install(bob());
  const std::string a = signIn(bob()), b = signIn(ann());
  // The lease goes to a. With a 1 ms TTL it lapses as soon as a is no longer seen.
  ASSERT_TRUE(call("POST", "/v1/leases/VEL-1", a, "{}").body["granted"]);
  // a's last request is older than 1 ms by now; b takes the lease over.
  EXPECT_TRUE(waitUntil([&] { return call("POST", "/v1/leases/VEL-1", b, "{}").body["granted"] == true; }));
}

// Two polls wait in the hub. An event for one machine wakes only that machine's poll, and stopping
// the relay ends the other poll empty.
TEST_F(Service, HeldPollsAnswerWhenAnEventArrives) {
  install(bob());
  const std::string a = signIn(bob()), b = signIn(ann());
  auto ids = relay_->service().store().machines(0, false);
  ASSERT_EQ(ids->size(), 2u);
  // The first listed machine is taken as bob's, since bob signed in first; the event below is
  // addressed to that machine only.
  const Id ma = ids->at(0).machine.id, org = ids->at(0).machine.org_id;
  auto poll = std::async(std::launch::async, [&] { return call("GET", "/v1/events?after=0", a); });
  auto other = std::async(std::launch::async, [&] { return call("GET", "/v1/events?after=0", b); });
  // The event is appended only once both polls are parked. Otherwise it could land before a poll
  // starts waiting and be answered without the hub.
  ASSERT_TRUE(waitUntil([&] { return relay_->service().hub().parked() == 2; }));
  protocol::Event ev;
  ev.Kind = "delegated";
  ev.Issue = "VEL-12";
  ev.IssueID = "i-12";
  ev.At = std::chrono::system_clock::now();
  auto id = relay_->service().appendEvent(org, ma, ev);
  ASSERT_TRUE(id.has_value());
  Reply got = poll.get();
  ASSERT_EQ(got.status, 200) << got.raw;
  ASSERT_EQ(got.body["events"].size(), 1u);
  EXPECT_EQ(got.body["events"][0]["id"], *id);
  EXPECT_EQ(got.body["events"][0]["kind"], "delegated");
  EXPECT_EQ(got.body["events"][0]["issue"], "VEL-12");
  // The other machine's poll is still held: the event was not its.
  EXPECT_EQ(relay_->service().hub().parked(), 1u);
  // A cursor past the event waits; one before it answers at once, at most 100 per answer.
  for (int i = 0; i < 120; ++i) ASSERT_TRUE(relay_->service().appendEvent(org, ma, ev).has_value());
  Reply page1 = call("GET", "/v1/events?after=" + std::to_string(*id), a);
  ASSERT_EQ(page1.body["events"].size(), 100u);
  // Event ids only grow, so the first id on the page is past the cursor.
  EXPECT_GT(page1.body["events"][0]["id"].get<long long>(), *id);
  // Stopping the relay answers the held poll, empty.
  stop();
  Reply ended = other.get();
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.body, json::parse(R"({"events":[]})"));
  start();
}

TEST_F(Service, RevocationAndSuspensionReachHeldPolls) {
  install(bob());
  const std::string a = signIn(bob()), b = signIn(ann());
  auto ms = relay_->service().store().machines(0, false);
  const Id ma = ms->at(0).machine.id;
  auto poll_a = std::async(std::launch::async, [&] { return call("GET", "/v1/events?after=0", a); });
  auto poll_b = std::async(std::launch::async, [&] { return call("GET", "/v1/events?after=0", b); });
  ASSERT_TRUE(waitUntil([&] { return relay_->service().hub().parked() == 2; }));
  // The admin works on the database directly, as `kep-relay admin` does from another process.
  auto admin_store = store::openSqlite(cfg_.sqlite_path);
  ASSERT_TRUE(admin_store.has_value());
  std::ostringstream out, err;
  // admin returns 0 on success; err holds the reason otherwise.
  ASSERT_EQ(admin(**admin_store, {"revoke", std::to_string(ma)}, out, err), 0) << err.str();
  // The email is given in uppercase and still finds ann, so the admin's email lookup ignores case.
  ASSERT_EQ(admin(**admin_store, {"suspend", "ANN@acme.test"}, out, err), 0) << err.str();
  // A revoked machine gets 401 and a suspended person gets 403, so a client can tell the two cases
  // apart.
  EXPECT_EQ(poll_a.get().status, 401);
  EXPECT_EQ(poll_b.get().status, 403);
  EXPECT_EQ(call("GET", "/v1/me", a).status, 401);
  EXPECT_EQ(call("GET", "/v1/me", b).status, 403);
  // Unsuspending restores ann's existing token without a new sign-in.
  ASSERT_EQ(admin(**admin_store, {"unsuspend", "ann@acme.test"}, out, err), 0);
  EXPECT_EQ(call("GET", "/v1/me", b).status, 200);
}

TEST_F(Service, LinearRoutesNeedAMachinesToken) {
  install(bob());
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"POST", "/v1/dispatch/VEL-3"}, {"POST", "/v1/linear/setup"}, {"POST", "/v1/linear/graphql"},
           {"POST", "/v1/linear/mcp"}, {"GET", "/v1/linear/mcp"}}) {
    Reply r = call(method, path, "", "{}");
    EXPECT_EQ(r.status, 401) << path;
    // A token of the right length that the relay never issued is refused the same way as no token
    // at all.
    EXPECT_EQ(call(method, path, std::string(64, 'a'), "{}").status, 401) << path;
  }
}

TEST_F(Service, TwoOrganizationsNeverSeeEachOther) {
  install(bob());
  install(eve());
  const std::string a = signIn(bob()), g = signIn(eve());
  hello(a, "acme/app", "box-a", "VEL");
  hello(g, "globex/site", "box-g", "VEL");
  ASSERT_EQ(call("POST", "/v1/repos", a, R"({"repo":"acme/app","alias":"app","teams":["VEL"]})").status, 200);
  EXPECT_TRUE(call("POST", "/v1/leases/VEL-1", a, "{}").body["granted"]);

  // Globex's token on every route sees only Globex.
  Reply me = call("GET", "/v1/me", g);
  EXPECT_EQ(me.body["tenant"], "Globex");
  Reply repos = call("GET", "/v1/repos", g);
  ASSERT_EQ(repos.body["repos"].size(), 1u);
  EXPECT_EQ(repos.body["repos"][0]["repo"], "globex/site");
  // Globex looking up Acme's repo sees neither its secret nor its alias.
  Reply look = call("POST", "/v1/repos", g, R"({"repo":"acme/app"})");
  EXPECT_EQ(look.body["secret"], "");
  EXPECT_EQ(look.body["alias"], "");
  Reply lease = call("POST", "/v1/leases/VEL-1", g, "{}");
  // Leases are kept per organization, so the same ref is free for Globex while Acme holds it.
  EXPECT_EQ(lease.body["granted"], true);  // its own VEL-1, not Acme's
  EXPECT_EQ(call("DELETE", "/v1/leases/VEL-1", g).status, 200);
  // Releasing a lease that is no longer held still answers 200, and it does not touch Acme's
  // VEL-1.
  EXPECT_EQ(call("DELETE", "/v1/leases/VEL-1", g).status, 200);
  EXPECT_EQ(call("POST", "/v1/leases/VEL-1", a, "{}").body["granted"], true);  // Acme's lease untouched
  // Globex registering Acme's repo name succeeds but changes only its own row; Acme's alias stays
  // "app".
  Reply reg = call("POST", "/v1/repos", g, R"({"repo":"acme/app","alias":"hijack","teams":["VEL"]})");
  ASSERT_EQ(reg.status, 200);
  EXPECT_EQ(call("GET", "/v1/repos", a).body["repos"][0]["alias"], "app");

  // The first listed machine is taken as Acme's, signed in first.
  auto ms = relay_->service().store().machines(0, false);
  protocol::Event ev;
  ev.Kind = "merged";
  ev.Branch = "vel-1";
  ASSERT_TRUE(relay_->service().appendEvent(ms->at(0).machine.org_id, ms->at(0).machine.id, ev).has_value());
  EXPECT_EQ(call("GET", "/v1/events?after=0", a).body["events"].size(), 1u);
  stop();
  // A shorter hold lets Globex's poll, which has no event to wake it, come back empty quickly. The
  // relay is restarted so the new setting takes effect.
  cfg_.poll_hold = std::chrono::milliseconds(200);
  start();
  EXPECT_EQ(call("GET", "/v1/events?after=0", g).body["events"].size(), 0u);
}

TEST_F(Service, PlaceRoutesAndLeases) {
  stop();
  // A cursor of 999 has no events after it, so each poll waits out this 100 ms hold and then
  // answers.
  cfg_.poll_hold = std::chrono::milliseconds(100);
  start();
  install(bob());
  const std::string a = signIn(bob()), b = signIn(ann());
  hello(a, "acme/app", "box-a", "VEL");
  hello(b, "acme/app", "box-b", "VEL");
  // Both online (they polled); a runs a job, so b is the less busy.
  ASSERT_EQ(call("GET", "/v1/events?after=999", a).status, 200);
  ASSERT_EQ(call("GET", "/v1/events?after=999", b).status, 200);
  ASSERT_EQ(call("POST", "/v1/status", a, R"({"jobs":[{"ref":"VEL-1","kind":"issue","status":"running","updatedAt":"2026-12-15T06:30:08Z"}]})").status, 200);
  auto ms = relay_->service().store().machines(0, false);
  const Id org = ms->at(0).machine.org_id;
  // a is running one job and b none, so VEL-7 goes to box-b, which also takes the lease.
  auto placed = relay_->service().place(org, "VEL-7", routing::Work{"VEL", {}});
  ASSERT_TRUE(placed.has_value()) << placed.error().message();
  ASSERT_TRUE(placed->route.resolved) << placed->route.problem;
  EXPECT_EQ(placed->route.machine_name, "box-b");
  EXPECT_TRUE(placed->leased);
  // More work before the next reports: b's new job counts against it, so a (one job running,
  // none handed since) is next, and then b again.
  for (const auto& [ref, to] : {std::pair{"VEL-8", "box-a"}, std::pair{"VEL-9", "box-b"}}) {
    // Each placement counts against its machine at once. VEL-8 goes to a, because b now has VEL-7,
    // and VEL-9 goes back to b.
    auto next = relay_->service().place(org, ref, routing::Work{"VEL", {}});
    ASSERT_TRUE(next.has_value() && next->route.resolved) << ref;
    EXPECT_EQ(next->route.machine_name, to) << ref;
  }
  // The lease that place took shows up as held by box-b when a asks for it.
  EXPECT_EQ(call("POST", "/v1/leases/VEL-7", a, "{}").body["holder"], "box-b (ann@acme.test)");
  // A team with no repository is not an error: the call has a value, with the route unresolved and
  // the reason given.
  auto none = relay_->service().place(org, "OPS-1", routing::Work{"OPS", {}});
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->route.resolved);
  EXPECT_EQ(none->route.problem, "No repository builds team OPS yet.");
}

TEST_F(Service, AdminTablesAreAlignedAndEscaped) {
  install(bob());
  LinearUser hostile = ann();
  // The email carries a terminal escape sequence, which the admin table must not print as it is.
  hostile.email = "ann\x1b[31m@acme.test";
  const std::string a = signIn(bob()), h = signIn(hostile);
  hello(a, "acme/app", "box-a", "VEL");
  hello(h, "acme/app", "a-much-longer-machine-name", "VEL");
  ASSERT_TRUE(call("POST", "/v1/leases/VEL-1", a, "{}").body["granted"]);
  auto st = store::openSqlite(cfg_.sqlite_path);
  std::ostringstream out, err;
  ASSERT_EQ(admin(**st, {"machines"}, out, err), 0) << err.str();
  const std::string text = out.str();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  // The escape byte is written out as the text \x1b.
  EXPECT_NE(text.find("ann\\x1b[31m@acme.test"), std::string::npos) << text;
  auto lines = kep::text::split(text, "\n");
  ASSERT_GE(lines.size(), 3u);
  // The table is aligned when the header's column starts where the value starts. Row one is taken
  // to be bob's machine, which holds the one lease.
  EXPECT_EQ(lines[0].find("PERSON"), lines[1].find("bob@acme.test")) << text;
  // rfind takes the last '1' in bob's row as his lease count, so it must sit exactly under the
  // LEASES heading.
  EXPECT_EQ(lines[0].find("LEASES"), lines[1].rfind("1")) << text;
  std::ostringstream o2;
  ASSERT_EQ(admin(**st, {"release", "VEL-1"}, o2, err), 0);
  // Releasing a lease that is already gone exits with 1 and names the ref on err.
  EXPECT_EQ(admin(**st, {"release", "VEL-1"}, o2, err), 1);
  EXPECT_NE(err.str().find("kep-relay: no lease \"VEL-1\""), std::string::npos);
  std::ostringstream o3, e3;
  // A non-number after --last exits with 2, which is apart from the 1 used for a missing lease.
  EXPECT_EQ(admin(**st, {"events", "--last", "x"}, o3, e3), 2);
  ASSERT_EQ(admin(**st, {"repos"}, o3, e3), 0);
  // Columns are padded with spaces to their widest value; a repo with no alias shows "-".
  EXPECT_NE(o3.str().find("acme/app  -      VEL    VEL          no"), std::string::npos) << o3.str();
}

TEST_F(Service, HealthAndLandingPage) {
  Reply h = call("GET", "/healthz", "");
  EXPECT_EQ(h.status, 200);
  EXPECT_EQ(h.raw, "ok\n");
  Page land = browser_.get(base_ + "/");
  EXPECT_EQ(land.status, 200);
  EXPECT_NE(land.body.find("kep login"), std::string::npos);
  EXPECT_NE(land.header("Content-Security-Policy").find("frame-ancestors 'none'"), std::string::npos);
  // Unknown paths answer 404, on the browser side and under /v1 alike.
  EXPECT_EQ(browser_.get(base_ + "/nope").status, 404);
  EXPECT_EQ(call("GET", "/v1/nope", "").status, 404);
}

}  // namespace
}  // namespace kep::relayd::testing

namespace kep::relayd::testing {
namespace {

// HTTPS built in: a certificate made here with the openssl program (skipped without it).
TEST_F(RelayWorld, ServesHttpsWithItsOwnCertificateAndSecureCookies) {
  // The test is skipped instead of failed when openssl is not installed.
  if (!kep::fs::exists("/usr/bin/openssl")) GTEST_SKIP() << "no openssl program to make a certificate with";
  const std::string cert = *dir_ / "cert.pem", key = *dir_ / "key.pem";
  const std::string cmd = "/usr/bin/openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                          "-subj /CN=127.0.0.1 -keyout " + key + " -out " + cert + " >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  stop();
  cfg_.tls_cert = cert;
  cfg_.tls_key = key;
  start();
  ASSERT_EQ(base_.rfind("https://", 0), 0u) << base_;
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  httplib::SSLClient cli("127.0.0.1", port);
  // Verification is off because the certificate is self-signed and made just now.
  cli.enable_server_certificate_verification(false);
  auto health = cli.Get("/healthz");
  ASSERT_TRUE(health) << httplib::to_string(health.error());
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(health->body, "ok\n");
  auto install = cli.Get("/linear/install");
  ASSERT_TRUE(install);
  EXPECT_EQ(install->status, 302);
  const std::string cookie = install->get_header_value("Set-Cookie");
  // Under TLS the install's cookie also carries Secure.
  EXPECT_NE(cookie.find("; HttpOnly; SameSite=Lax; Secure"), std::string::npos) << cookie;
  // Plain HTTP to the TLS port is refused, not served.
  httplib::Client plain("127.0.0.1", port);
  auto r = plain.Get("/healthz");
  // Either the plain request fails outright or it gets a non-200 answer; what must not happen is a
  // served 200.
  EXPECT_TRUE(!r || r->status != 200);
}

}  // namespace
}  // namespace kep::relayd::testing

namespace kep::relayd::testing {
namespace {

// A program running the relay inside itself serves its own routes on the relay's port; the
// relay's own paths stay the relay's.
TEST_F(RelayWorld, AnEmbeddingProgramAnswersThePathsTheRelayDoesNotOwn) {
  stop();
  // The fallback gets every request no relay route takes and echoes its method and path.
  embedding_.fallback = [](server::Request req, server::Responder reply) {
    reply(server::Response::text(200, "embedder " + req.method + " " + req.path));
  };
  start();
  for (const std::string path : {"/sandbox/delegate", "/linear/oauth/authorize", "/github/repos/acme/app", "/favicon.ico"}) {
    Reply r = call("POST", path, "", "{}");
    EXPECT_EQ(r.status, 200) << path;
    EXPECT_EQ(r.raw, "embedder POST " + path);
  }
  // Paths under /v1 and /webhooks, and /healthz, stay the relay's even when unknown, so these get
  // the relay's 404 or 401 instead of the embedder's 200.
  EXPECT_EQ(call("GET", "/v1/nothing", "").status, 404);
  EXPECT_EQ(call("GET", "/v1/me", "").status, 401);
  EXPECT_EQ(call("GET", "/healthz", "").raw, "ok\n");
  EXPECT_EQ(call("POST", "/webhooks/elsewhere", "", "{}").status, 404);
  Page install = browser_.get(base_ + "/linear/install", false);
  EXPECT_EQ(install.status, 302);  // still the relay's, on to Linear
}

// An embedding program (a proxy of a stream) answers with a body it sends as it is made: each
// piece reaches the client before the next is written, an end cut short shows as one, and a
// client that leaves ends the stream on the producer's side.
TEST_F(RelayWorld, AnEmbeddingProgramStreamsAnAnswerAsItIsMade) {
  stop();
  std::mutex mu;
  std::vector<std::shared_ptr<server::BodyStream>> streams;
  std::atomic<int> gone{0};
  // Each request opens a stream. The handler runs on a server thread, so streams is filled under
  // mu and read under it by the test.
  embedding_.fallback = [&](server::Request, server::Responder reply) {
    // The status and headers, including Mcp-Session-Id, go out when the stream opens, before any
    // body.
    auto s = reply.stream(server::Response::text(200, "", "text/event-stream").with("Mcp-Session-Id", "m-1"));
    ASSERT_NE(s, nullptr);
    // onGone is counted so the test can see the client leaving from the producer's side.
    s->onGone([&] { ++gone; });
    std::lock_guard lock(mu);
    streams.push_back(std::move(s));
  };
  start();
  // This waits for the i-th request's stream and returns null if it never comes; hence the
  // ASSERT_NE after each call.
  auto streamAt = [&](std::size_t i) {
    std::shared_ptr<server::BodyStream> s;
    waitUntil([&] {
      std::lock_guard lock(mu);
      if (streams.size() > i) s = streams[i];
      return s != nullptr;
    });
    return s;
  };
  const std::string host = base_.substr(7, base_.rfind(':') - 7);
  const int port = std::stoi(base_.substr(base_.rfind(':') + 1));
  // Read is shared between a reader thread and the test, and mu guards it.
  struct Read {
    std::mutex mu;
    std::string got, session;
    bool ok = false;
    std::string text() {
      std::lock_guard lock(mu);
      return got;
    }
  };
  // reader records the session header and appends each piece as it arrives. With leave_early set
  // it returns false after the first piece, which makes the client abandon the response.
  auto reader = [&](Read& r, bool leave_early) {
    httplib::Client cli(host, port);
    // A 60 s read timeout keeps the client waiting on a stream the test holds open.
    cli.set_read_timeout(60);
    auto res = cli.Get(
        "/mcp", httplib::Headers{},
        [&](const httplib::Response& head) {
          std::lock_guard lock(r.mu);
          r.session = head.get_header_value("Mcp-Session-Id");
          return true;
        },
        [&](const char* data, std::size_t n) {
          std::lock_guard lock(r.mu);
          r.got.append(data, n);
          return !leave_early;
        });
    std::lock_guard lock(r.mu);
    // ok records whether the client took the response as complete.
    r.ok = static_cast<bool>(res);
  };

  Read whole;
  std::thread t1([&] { reader(whole, false); });
  auto s1 = streamAt(0);
  ASSERT_NE(s1, nullptr);
  ASSERT_TRUE(s1->write("data: one\n\n"));
  // The first piece must arrive before the second is written, which shows the body goes out as it
  // is made and is not held back.
  EXPECT_TRUE(waitUntil([&] { return whole.text() == "data: one\n\n"; })) << whole.text();
  ASSERT_TRUE(s1->write("data: two\n\n"));
  s1->end();
  t1.join();
  EXPECT_TRUE(whole.ok);
  EXPECT_EQ(whole.got, "data: one\n\ndata: two\n\n");
  EXPECT_EQ(whole.session, "m-1");
  // Once the stream has ended, a write reports failure.
  EXPECT_FALSE(s1->write("late"));

  Read cut;
  std::thread t2([&] { reader(cut, false); });
  auto s2 = streamAt(1);
  ASSERT_NE(s2, nullptr);
  // A piece with no end, then end(false) ends the body as cut short.
  s2->write("data: half");
  EXPECT_TRUE(waitUntil([&] { return !cut.text().empty(); }));
  s2->end(false);
  t2.join();
  // The client must see the body as broken, not as a short but complete answer.
  EXPECT_FALSE(cut.ok) << "an answer cut short must not read as complete";

  Read leaving;
  std::thread t3([&] { reader(leaving, true); });
  auto s3 = streamAt(2);
  ASSERT_NE(s3, nullptr);
  // The reader leaves after this first piece and closes its connection.
  s3->write("data: first\n\n");
  t3.join();
  // The producer learns the client has gone either through onGone or through a failed write.
  EXPECT_TRUE(waitUntil([&] { return gone.load() >= 1 || !s3->write("x"); }));
  // After the client has gone, every further write fails.
  EXPECT_TRUE(waitUntil([&] { return !s3->write("more"); }));
}

}  // namespace
}  // namespace kep::relayd::testing
