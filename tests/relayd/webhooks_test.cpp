// Linear's and GitHub's webhooks into machines' events, the app's token kept fresh, and the
// reconciliation after the relay was down.

#include <sqlite3.h>

#include <functional>
#include <future>
#include <set>
#include <sstream>

#include "kep/base/text.h"
#include "relay/linear/queries.h"
#include "relay/service/admin.h"
#include "relay/service/service.h"
#include "relay/store/crypto.h"
#include "world.h"

namespace kep::relayd::testing {
namespace {

using store::Id;

// Fixture for the webhook tests, built on a world where the app is already installed. Webhooks are
// often handled in the background, so its helpers poll the relay's event streams, the fake
// Linear's activity log and the store until the expected count shows.
class Webhooks : public InstalledWorld {
 protected:
  // Waits until the machine has `n` events; all of them.
  std::vector<json> waitForEvents(const std::string& token, std::size_t n) {
    std::vector<json> evs;
    // waitUntil calls the lambda on every poll, so evs holds the last fetch. If the limit passes
    // first, fewer than n events come back and the caller's size assertion reports the shortfall.
    waitUntil([&] {
      evs = eventsOf(token);
      return evs.size() >= n;
    });
    return evs;
  }
  // Polls like waitForEvents, but over the agent activities the relay posted to the fake Linear.
  // The tests need it where the relay answers a session on its own, possibly from a worker thread.
  std::vector<json> waitForActivities(std::size_t n) {
    std::vector<json> acts;
    waitUntil([&] {
      acts = linear_->activities();
      return acts.size() >= n;
    });
    return acts;
  }
  std::vector<store::Delivery> deliveries() {
    // A store error gives an empty list, so a failure shows up as a wrong count in the test rather
    // than as a crash.
    auto d = relay_->service().store().deliveries(0, 1000);
    return d ? *d : std::vector<store::Delivery>{};
  }
  // Builds a Linear AgentSessionEvent "prompted" delivery for a session. The signal field is set
  // only when it is non-empty: the default sends a plain prompt, and "stop" sends a stop signal
  // with an empty body.
  json prompted(const std::string& session, const std::string& activity, const std::string& body,
                const std::string& signal = "") {
    json act = {{"id", activity}, {"content", {{"type", "prompt"}, {"body", body}}}};
    if (!signal.empty()) act["signal"] = signal;
    return linearEnvelope("AgentSessionEvent", "prompted", {{"agentSession", {{"id", session}}}, {"agentActivity", act}});
  }
};

TEST_F(Webhooks, ADelegationReachesTheRoutedMachineOnceAndItsPromptsAndCommentsFollow) {
  // box-a serves acme/app and receives the VEL delegation. box-x said hello for team API under
  // another user; it must end the test with no events at all.
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  const std::string other = onlineMachine(ann(), "acme/api", "box-x", "API");
  linear_->addIssue("i-1", "VEL-1", "VEL");
  const json created = sessionCreated("s-1", "i-1", "VEL-1", "VEL");
  Reply r = linearHook(created);
  ASSERT_EQ(r.status, 200) << r.raw;
  auto evs = eventsOf(a);
  // Exactly one event at this point: the delegation, carrying the issue identifier, the issue id
  // and the session id.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "delegated");
  EXPECT_EQ(evs[0]["issue"], "VEL-1");
  EXPECT_EQ(evs[0]["issueId"], "i-1");
  EXPECT_EQ(evs[0]["agentSessionId"], "s-1");
  // The routed machine holds the issue's lease.
  EXPECT_EQ(call("POST", "/v1/leases/VEL-1", other, "{}").body["holder"], "box-a (bob@acme.test)");

  // The same delivery again, and a later delivery of the same session: nothing is routed twice.
  EXPECT_EQ(linearHook(created).status, 200);
  // A second "created" delivery for the same session s-1 that differs only in createdAt. Its body,
  // and so the delivery, differs from the first one, yet it names a session that was already
  // routed.
  json again = sessionCreated("s-1", "i-1", "VEL-1", "VEL");
  again["createdAt"] = "2026-12-16T00:00:01Z";
  EXPECT_EQ(linearHook(again).status, 200);
  // Still one event. Neither the byte-identical copy nor the later delivery reached the machine
  // again.
  EXPECT_EQ(eventsOf(a).size(), 1u);

  // A prompt and a stop go to the lease's holder; a prompt for a session never routed goes nowhere.
  ASSERT_EQ(linearHook(prompted("s-1", "a-1", "Use the red one")).status, 200);
  ASSERT_EQ(linearHook(prompted("s-1", "a-2", "", "stop")).status, 200);
  // s-unknown was never created through a webhook. This delivery is answered 200 and recorded, but
  // it reaches no machine.
  ASSERT_EQ(linearHook(prompted("s-unknown", "a-3", "hello")).status, 200);
  // A person's comment on the leased issue goes there too; the app's own comment does not.
  auto comment = [&](const std::string& id, const std::string& user, const std::string& body) {
    return linearEnvelope("Comment", "create",
                          {{"data", {{"id", id}, {"body", body}, {"issueId", "i-1"}, {"userId", user}, {"issue", {{"identifier", "VEL-1"}}}}}});
  };
  ASSERT_EQ(linearHook(comment("c-1", "u-ann", "Please keep the API")).status, 200);
  // app-o-acme is the appUserId that sessionCreated sends, so this comment counts as the app's own
  // and is ignored.
  ASSERT_EQ(linearHook(comment("c-2", "app-o-acme", "Working on it")).status, 200);
  evs = eventsOf(a);
  // 4 events: the delegation, the prompt, the stop and the person's comment. The unknown session's
  // prompt and the app's comment add none.
  ASSERT_EQ(evs.size(), 4u);
  EXPECT_EQ(evs[1]["kind"], "prompted");
  EXPECT_EQ(evs[1]["text"], "Use the red one");
  EXPECT_EQ(evs[1]["agentSessionId"], "s-1");
  EXPECT_EQ(evs[2]["kind"], "prompted");
  EXPECT_EQ(evs[2]["signal"], "stop");
  EXPECT_EQ(evs[3]["kind"], "commented");
  EXPECT_EQ(evs[3]["text"], "Please keep the API");
  EXPECT_EQ(evs[3]["issue"], "VEL-1");
  EXPECT_TRUE(eventsOf(other).empty());

  // Every delivery is kept, the duplicate once; the admin lists them with what became of them.
  auto ds = deliveries();
  // 7 deliveries. The byte-identical copy is stored once, which leaves the first created, the
  // later created, three prompts and two comments.
  EXPECT_EQ(ds.size(), 7u);
  std::ostringstream out, err;
  ASSERT_EQ(admin(relay_->service().store(), {"deliveries"}, out, err), 0) << err.str();
  const std::string table = out.str();
  // The admin's deliveries table must contain its OUTCOME header and one line for each kind of
  // outcome seen above, the ignored ones included.
  for (const char* want : {"OUTCOME", "delegated VEL-1 to box-a (acme/app)", "ignored: the session was routed before",
                           "prompted to box-a for VEL-1", "ignored: a session the relay never routed",
                           "commented to box-a for VEL-1", "ignored: not a person's comment"}) {
    EXPECT_NE(table.find(want), std::string::npos) << want << "\n" << table;
  }
  // A non-numeric --last value makes the admin command exit with status 2.
  EXPECT_EQ(admin(relay_->service().store(), {"deliveries", "--last", "x"}, out, err), 2);
}

// A relay that dies after writing a delivery's events, before recording what became of it,
// leaves the delivery "received"; once that is old, the next copy is handled again. It reaches
// no machine a second time: a repeated answer would be taken as the answer to the next question.
TEST_F(Webhooks, ADeliveryHandledAgainAfterItsRelayDiedReachesNoMachineTwice) {
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  const std::string b = onlineMachine(ann(), "acme/api", "box-b", "API");
  linear_->addIssue("i-1", "VEL-1", "VEL");
  ASSERT_EQ(linearHook(sessionCreated("s-1", "i-1", "VEL-1", "VEL")).status, 200);
  // Registering acme/app with team VEL returns the secret that signs GitHub deliveries for that
  // repository.
  const std::string secret = call("POST", "/v1/repos", a, R"({"repo":"acme/app","teams":["VEL"]})").body["secret"];
  const json answer = prompted("s-1", "a-1", "Use the red one");
  // A merged pull request whose head branch is vel-1-a-title. The counts below show that both
  // machines receive it, box-b included, although box-b serves acme/api.
  const json merged = {{"action", "closed"},
                       {"pull_request", {{"merged", true}, {"head", {{"ref", "vel-1-a-title"}}}}},
                       {"repository", {{"full_name", "acme/app"}}}};
  ASSERT_EQ(linearHook(answer).status, 200);
  ASSERT_EQ(githubHook("acme/app", secret, "pull_request", "d-1", merged).status, 200);
  ASSERT_EQ(eventsOf(a).size(), 3u);  // delegated, prompted, merged
  ASSERT_EQ(eventsOf(b).size(), 1u);  // merged

  // As a relay killed mid-way leaves them, long enough ago to be taken over.
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open(cfg_.sqlite_path.c_str(), &db), SQLITE_OK);
  // Every delivery except the session's created one goes back to "received" with received_at 0. It
  // now looks as if it was abandoned long ago, so the next copy of it may be taken over.
  const char* abandon = "UPDATE deliveries SET outcome = 'received', received_at = 0 WHERE action <> 'created'";
  ASSERT_EQ(sqlite3_exec(db, abandon, nullptr, nullptr, nullptr), SQLITE_OK);
  sqlite3_close(db);
  // The same prompt and merge bodies are sent again. Each matches an abandoned delivery and is
  // handled a second time.
  ASSERT_EQ(linearHook(answer).status, 200);
  ASSERT_EQ(githubHook("acme/app", secret, "pull_request", "d-1", merged).status, 200);
  auto evs = eventsOf(a);
  // The counts are unchanged, so events written by the first handling were not written again. The
  // prompt and the merge keep their places in the stream.
  ASSERT_EQ(evs.size(), 3u);
  EXPECT_EQ(evs[1]["kind"], "prompted");
  EXPECT_EQ(evs[2]["kind"], "merged");
  EXPECT_EQ(eventsOf(b).size(), 1u);
  // Each taken-over delivery has its outcome recorded this time.
  for (const auto& d : deliveries()) EXPECT_NE(d.outcome, store::kDeliveryReceived) << d.identity;
}

// GitHub does not send a failed delivery again by itself, but its hook page does on request:
// a merge that could not reach every machine is refused, and sent again reaches the rest.
TEST_F(Webhooks, AMergeThatMissedAMachineIsRefusedAndSentAgainReachesOnlyThatOne) {
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  const std::string b = onlineMachine(ann(), "acme/api", "box-b", "API");
  const std::string secret = call("POST", "/v1/repos", a, R"({"repo":"acme/app","teams":["VEL"]})").body["secret"];
  const json merged = {{"action", "closed"},
                       {"pull_request", {{"merged", true}, {"head", {{"ref", "vel-1-a-title"}}}}},
                       {"repository", {{"full_name", "acme/app"}}}};
  // Runs one statement on the relay's SQLite file over a separate connection. An ASSERT inside
  // this lambda returns only from the lambda, not from the test.
  auto sql = [&](const char* statement) {
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(cfg_.sqlite_path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db, statement, nullptr, nullptr, nullptr), SQLITE_OK) << sqlite3_errmsg(db);
    sqlite3_close(db);
  };
  // The trigger aborts every insert of an event for box-b. The merge therefore reaches box-a but
  // cannot be stored for box-b.
  sql("CREATE TRIGGER miss_b BEFORE INSERT ON events WHEN NEW.machine_id = (SELECT id FROM machines WHERE name = "
      "'box-b') BEGIN SELECT RAISE(ABORT, 'refused'); END");
  // 503 marks the delivery as failed. box-a keeps the event it already received.
  EXPECT_EQ(githubHook("acme/app", secret, "pull_request", "d-1", merged).status, 503);
  EXPECT_EQ(eventsOf(a).size(), 1u);
  EXPECT_TRUE(eventsOf(b).empty());
  sql("DROP TRIGGER miss_b");
  // The same delivery id d-1 is sent again once the trigger is gone. box-b now gets its event, and
  // box-a still has exactly one.
  ASSERT_EQ(githubHook("acme/app", secret, "pull_request", "d-1", merged).status, 200);
  for (const auto& t : {a, b}) {
    auto evs = eventsOf(t);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["kind"], "merged");
  }
  auto ds = deliveries();
  // Both attempts share one delivery record, and its final outcome counts 2 machines.
  ASSERT_EQ(ds.size(), 1u);
  EXPECT_EQ(ds[0].outcome, "merged vel-1-a-title to 2 machines");
}

TEST_F(Webhooks, BadSignaturesOldBodiesAndJunkAreRefusedBeforeAnythingHappens) {
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  linear_->addIssue("i-1", "VEL-1", "VEL");
  const json fresh = sessionCreated("s-1", "i-1", "VEL-1", "VEL");
  const std::string body = fresh.dump();
  // The correct lowercase hex HMAC-SHA256 of the unchanged body under the Linear webhook secret.
  // Several cases below send a damaged copy of it.
  const std::string good = crypto::hmacSha256Hex(cfg_.linear_webhook_secret, body);
  // A body stamped `offset` from the moment it is sent, signed right.
  auto stamped = [&](std::optional<long long> offset) {
    json j = fresh;
    // The timestamp is in milliseconds since the epoch, taken when make() runs, so the age is
    // measured at send time. For example, -61 * second puts it 61000 ms in the past.
    if (offset) {
      j["webhookTimestamp"] = std::chrono::duration_cast<std::chrono::milliseconds>(
                                  std::chrono::system_clock::now().time_since_epoch()).count() + *offset;
    } else {
      j.erase("webhookTimestamp");
    }
    return j.dump();
  };
  auto sign = [&](const std::string& b) { return crypto::hmacSha256Hex(cfg_.linear_webhook_secret, b); };
  struct Case {
    const char* name;
    std::function<std::pair<std::string, std::string>()> make;  // body and signature, made when sent
    int status;
  };
  // The webhook timestamp is in milliseconds, so one second is 1000.
  const long long second = 1000;
  // 2u << 20 is 2 MiB of 'x'. It is signed correctly, yet it is expected to be refused with 413
  // for its size.
  const std::string big(2u << 20, 'x');
  // Signature faults get 401. Bodies that are too old, too far ahead, carry no timestamp or hold
  // invalid JSON get 400, even when their signature is right. The oversized body gets 413.
  const std::vector<Case> cases = {
      {"wrong signature", [&] { return std::pair{body, crypto::hmacSha256Hex("another secret", body)}; }, 401},
      {"missing signature", [&] { return std::pair{body, std::string()}; }, 401},
      {"upper-case hex", [&] { return std::pair{body, kep::text::upper(good)}; }, 401},
      {"truncated", [&] { return std::pair{body, good.substr(0, 63)}; }, 401},
      {"sha256= prefix", [&] { return std::pair{body, "sha256=" + good}; }, 401},
      {"61 seconds old", [&] { auto b = stamped(-61 * second); return std::pair{b, sign(b)}; }, 400},
      {"yesterday's delivery", [&] { auto b = stamped(-24 * 3600 * second); return std::pair{b, sign(b)}; }, 400},
      {"two minutes ahead", [&] { auto b = stamped(120 * second); return std::pair{b, sign(b)}; }, 400},
      {"no timestamp", [&] { auto b = stamped(std::nullopt); return std::pair{b, sign(b)}; }, 400},
      {"invalid JSON, signed", [&] { return std::pair{std::string("{\"type\": "), sign("{\"type\": ")}; }, 400},
      {"2 MiB", [&] { return std::pair{big, sign(big)}; }, 413},
  };
  for (const auto& c : cases) {
    auto [b, signature] = c.make();
    std::vector<std::pair<std::string, std::string>> h;
    // An empty signature sends no header at all, which is how the missing-signature case is
    // produced.
    if (!signature.empty()) h.emplace_back("Linear-Signature", signature);
    Reply r = post("/webhooks/linear", h, b);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.raw;
    // Every refusal except 413 carries a JSON object with an error field.
    if (c.status != 413) {
      EXPECT_TRUE(r.body.is_object() && r.body.contains("error")) << c.name << ": " << r.raw;
    }
  }
  // None of the refused requests left a delivery record or an event behind.
  EXPECT_TRUE(deliveries().empty());
  EXPECT_TRUE(eventsOf(a).empty());
  // The same delivery, stamped now and signed right, is taken.
  const std::string now_body = stamped(0);
  EXPECT_EQ(post("/webhooks/linear", {{"Linear-Signature", sign(now_body)}}, now_body).status, 200);
  EXPECT_EQ(eventsOf(a).size(), 1u);
}

TEST_F(Webhooks, WithoutAMachineOnlineTheRelayAnswersTheSessionItselfAndTheWorkWaits) {
  // box-a said hello long ago and polls no more: it gets the work in its stream when it is back.
  const std::string a = signIn(bob());
  // A hello that is never followed by a poll. The relay knows box-a for acme/app, but box-a is not
  // online.
  hello(a, "acme/app", "box-a", "VEL");
  // acme/ops is registered as the default repository for team OPS, and no machine has said hello
  // for it yet.
  ASSERT_EQ(call("POST", "/v1/repos", a, R"({"repo":"acme/ops","teams":["OPS"],"defaultFor":["OPS"]})").status, 200);
  linear_->addIssue("i-1", "VEL-12", "VEL");
  linear_->addIssue("i-2", "OPS-3", "OPS");
  linear_->addIssue("i-3", "ZED-1", "ZED");
  ASSERT_EQ(linearHook(sessionCreated("s-1", "i-1", "VEL-12", "VEL")).status, 200);
  ASSERT_EQ(linearHook(sessionCreated("s-2", "i-2", "OPS-3", "OPS")).status, 200);
  ASSERT_EQ(linearHook(sessionCreated("s-3", "i-3", "ZED-1", "ZED")).status, 200);
  // The relay answers each session with an activity on Linear. The test waits until all three have
  // arrived.
  auto acts = waitForActivities(3);
  ASSERT_EQ(acts.size(), 3u);
  std::map<std::string, json> by;
  // Keyed by session id, because the test does not rely on the order of the activities.
  for (const auto& act : acts) by[act.value("agentSessionId", "")] = act["content"];
  // VEL and OPS have a repository and get a "thought" saying their work waits. ZED has no
  // repository and gets an "error".
  EXPECT_EQ(by["s-1"]["type"], "thought");
  EXPECT_EQ(by["s-1"]["body"], "No machine of acme/app is online; VEL-12 starts when one connects.");
  EXPECT_EQ(by["s-2"]["type"], "thought");
  EXPECT_EQ(by["s-2"]["body"], "No machine of acme/ops is online; OPS-3 starts when one connects.");
  EXPECT_EQ(by["s-3"]["type"], "error");
  EXPECT_EQ(by["s-3"]["body"], "No repository builds team ZED yet: run `kep init` in the repository that should.");

  // The VEL delegation is still queued in box-a's stream, waiting for box-a to come back.
  auto evs = eventsOf(a);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["issue"], "VEL-12");
  // acme/ops's first machine receives what waited for it, with its lease.
  const std::string o = signIn(ann());
  hello(o, "acme/ops", "box-o", "OPS");
  evs = eventsOf(o);
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "delegated");
  EXPECT_EQ(evs[0]["issue"], "OPS-3");
  EXPECT_EQ(evs[0]["agentSessionId"], "s-2");
  // Another machine's lease request on OPS-3 reports box-o as the holder, so the queued delegation
  // arrived together with its lease.
  EXPECT_EQ(call("POST", "/v1/leases/OPS-3", a, "{}").body["holder"], "box-o (ann@acme.test)");
  // A second hello from box-o does not deliver the waiting work again.
  hello(o, "acme/ops", "box-o", "OPS");
  EXPECT_EQ(eventsOf(o).size(), 1u);
}

TEST_F(Webhooks, APlannedProjectGoesToTheMachineOfItsFirstTeamsDefaultRepository) {
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  // acme/app builds VEL and is VEL's default. acme/api builds API and VEL but is nobody's default.
  // acme/web builds only WEB, a team the project does not have.
  ASSERT_EQ(call("POST", "/v1/repos", a, R"({"repo":"acme/app","teams":["VEL"],"defaultFor":["VEL"]})").status, 200);
  ASSERT_EQ(call("POST", "/v1/repos", a, R"({"repo":"acme/api","teams":["API","VEL"]})").status, 200);
  ASSERT_EQ(call("POST", "/v1/repos", a, R"({"repo":"acme/web","teams":["WEB"],"defaultFor":["WEB"]})").status, 200);
  // p-1 is in status Planned with teams VEL and then API. p-2 is in Backlog with team VEL.
  linear_->addProject("p-1", "Planned", {"VEL", "API"});
  linear_->addProject("p-2", "Backlog", {"VEL"});
  // A Project "update" webhook. updatedFrom holds the previous values of the fields that changed,
  // so a statusId there means the status moved.
  auto update = [](const std::string& id, json from) {
    return linearEnvelope("Project", "update", {{"data", {{"id", id}, {"name", "P"}}}, {"updatedFrom", from}});
  };
  ASSERT_EQ(linearHook(update("p-2", {{"statusId", "st-old"}})).status, 200);  // not the planned status
  ASSERT_EQ(linearHook(update("p-1", {{"name", "Old name"}})).status, 200);    // the status did not move
  ASSERT_EQ(linearHook(update("p-1", {{"statusId", "st-old"}})).status, 200);
  auto evs = eventsOf(a);
  // Only the third update produces an event. It goes to box-a, the machine of acme/app, which is
  // the default of VEL, the project's first team.
  ASSERT_EQ(evs.size(), 1u);
  EXPECT_EQ(evs[0]["kind"], "project_planned");
  EXPECT_EQ(evs[0]["projectId"], "p-1");
  std::vector<std::string> repos;
  for (const auto& r : evs[0]["repos"]) repos.push_back(r["repo"]);
  // The event lists acme/api and acme/app, in that order: the repositories that build VEL or API.
  // acme/web is left out.
  EXPECT_EQ(repos, (std::vector<std::string>{"acme/api", "acme/app"}));
  auto leases = relay_->service().store().leases(0);
  ASSERT_TRUE(leases.has_value());
  ASSERT_EQ(leases->size(), 1u);
  // The project's lease is keyed PROJECT: plus its id and is held by box-a.
  EXPECT_EQ(leases->at(0).ref, "PROJECT:p-1");
  EXPECT_EQ(leases->at(0).machine_name, "box-a");
}

TEST_F(Webhooks, AnUninstallAnswersMachinesOnTheLinearRoutesWith503) {
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  const std::string viewer = R"({"query":"query { viewer { id } }"})";
  EXPECT_EQ(call("POST", "/v1/linear/graphql", a, viewer).status, 200);
  // An OAuthApp "revoked" delivery marks the app as uninstalled for the organization.
  ASSERT_EQ(linearHook(linearEnvelope("OAuthApp", "revoked", {{"data", {{"id", "client-id"}}}})).status, 200);
  for (const char* path : {"/v1/linear/graphql", "/v1/linear/mcp", "/v1/linear/setup", "/v1/dispatch/VEL-1"}) {
    Reply r = call("POST", path, a, "{}");
    EXPECT_EQ(r.status, 503) << path;
    // The expected message names the workspace and the install URL on this relay's own base
    // address.
    const std::string want = "the kep app is no longer installed in Acme's Linear workspace: an admin must install it again at " +
                             base_ + "/linear/install";
    EXPECT_EQ(r.body["error"], want) << path;
    // The same text appears both as error and as a GraphQL-style errors[0].message, so both kinds
    // of client can read it.
    EXPECT_EQ(r.body["errors"][0]["message"], want) << path;
  }
  EXPECT_EQ(call("GET", "/v1/me", a).status, 200);  // the machine's own sign-in still stands
  // Installing again brings it back.
  install(bob());
  EXPECT_EQ(call("POST", "/v1/linear/graphql", a, viewer).status, 200);
}

TEST_F(Webhooks, GitHubPingVerifiesAndAMergeReachesEveryMachineOnce) {
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  const std::string b = onlineMachine(ann(), "acme/api", "box-b", "API");
  Reply reg = call("POST", "/v1/repos", a, R"({"repo":"acme/app","teams":["VEL"]})");
  ASSERT_EQ(reg.status, 200);
  const std::string secret = reg.body["secret"];
  const std::string other = call("POST", "/v1/repos", a, R"({"repo":"acme/api","teams":["API"]})").body["secret"];
  // A repository's registration stays unverified until a correctly signed ping arrives for it.
  EXPECT_EQ(reg.body["verified"], false);
  const json ping = {{"zen", "Keep it simple."}, {"hook_id", 1}, {"repository", {{"full_name", "acme/app"}}}};
  ASSERT_EQ(githubHook("acme/app", secret, "ping", "d-1", ping).status, 200);
  // Registering acme/app again, this time without teams, reads back verified true after the ping.
  EXPECT_EQ(call("POST", "/v1/repos", a, R"({"repo":"acme/app"})").body["verified"], true);

  const json merged = {{"action", "closed"},
                       {"pull_request", {{"merged", true}, {"head", {{"ref", "vel-1-a-title"}}}, {"base", {{"ref", "main"}}}}},
                       {"repository", {{"full_name", "acme/app"}}}};
  // The form body is payload= followed by the URL-encoded JSON, sent as a form and signed over
  // exactly those bytes.
  ASSERT_EQ(githubHook("acme/app", secret, "pull_request", "d-2", merged, true).status, 200);  // a form body
  // The same delivery id d-2 sent as JSON is a redelivery, and it must not reach any machine a
  // second time.
  EXPECT_EQ(githubHook("acme/app", secret, "pull_request", "d-2", merged).status, 200);        // a redelivery
  json closed = merged;
  closed["pull_request"]["merged"] = false;
  // A pull request closed without a merge is kept as delivery d-3 but produces no event.
  EXPECT_EQ(githubHook("acme/app", secret, "pull_request", "d-3", closed).status, 200);
  for (const auto& t : {a, b}) {
    auto evs = eventsOf(t);
    ASSERT_EQ(evs.size(), 1u);
    EXPECT_EQ(evs[0]["kind"], "merged");
    EXPECT_EQ(evs[0]["branch"], "vel-1-a-title");
    EXPECT_EQ(evs[0]["repo"], "acme/app");
  }
  // Refused: another repository's secret, a wrong one, none, a repository nobody registered.
  EXPECT_EQ(githubHook("acme/app", other, "pull_request", "d-4", merged).status, 401);
  EXPECT_EQ(githubHook("acme/app", "nope", "pull_request", "d-5", merged).status, 401);
  // This request has no X-Hub-Signature-256 header at all.
  EXPECT_EQ(post("/webhooks/github/acme/app", {{"X-GitHub-Event", "ping"}, {"X-GitHub-Delivery", "d-6"}}, ping.dump()).status, 401);
  EXPECT_EQ(githubHook("acme/unknown", secret, "ping", "d-7", ping).status, 404);
  // A signed body that is a JSON array instead of an object gets 400.
  EXPECT_EQ(githubHook("acme/app", secret, "ping", "d-8", json::array()).status, 400);
  EXPECT_EQ(eventsOf(a).size(), 1u);
  EXPECT_EQ(deliveries().size(), 3u);  // d-1, d-2 and d-3: refusals are not deliveries
}

TEST_F(Webhooks, TheAppTokenIsRefreshedOnceForTwentyConcurrentCallers) {
  linear_->addIssue("i-1", "VEL-1", "VEL");
  const std::string machine = signIn(bob());
  auto& svc = relay_->service();
  auto orgs = svc.store().organizations();
  ASSERT_TRUE(orgs && orgs->size() == 1);
  const Id org = orgs->at(0).id;
  // The fake forgets every access token, so the relay's stored token is answered with 401 and
  // every caller needs a refreshed one.
  linear_->expireAccessTokens();
  std::vector<std::future<std::string>> calls;
  for (int i = 0; i < 20; ++i) {
    // Twenty calls start together, each on its own thread. Each returns "ok", the error message,
    // or the GraphQL problem it received.
    calls.push_back(std::async(std::launch::async, [&] {
      auto a = svc.tokens().graphql(Context::background(), org, linear::queries::kIssueForRouting, json{{"id", "i-1"}});
      if (!a) return a.error().message();
      return a->problem().empty() ? std::string("ok") : a->problem();
    }));
  }
  for (auto& c : calls) EXPECT_EQ(c.get(), "ok");
  // The fake counts every refresh request, so a count of 1 means all twenty callers shared a
  // single refresh.
  EXPECT_EQ(linear_->refreshes(), 1);
  // The rotated refresh token was kept: the next refresh works too.
  linear_->expireAccessTokens();
  // The fake erased the first refresh token when it rotated it. This second refresh can succeed
  // only if the relay saved the new refresh token.
  auto again = svc.tokens().graphql(Context::background(), org, linear::queries::kIssueForRouting, json{{"id", "i-1"}});
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->problem(), "");
  EXPECT_EQ(linear_->refreshes(), 2);

  // Refused: the organization needs a new install, and machines are told so.
  linear_->refuseRefreshes(true);
  linear_->expireAccessTokens();
  auto refused = svc.tokens().graphql(Context::background(), org, linear::queries::kIssueForRouting, json{{"id", "i-1"}});
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().message().find("no longer installed"), std::string::npos) << refused.error().message();
  // Besides failing the call, the refused refresh marks the organization as no longer installed in
  // the store.
  EXPECT_FALSE(svc.store().organization(org)->value().installed);
  Reply r = call("POST", "/v1/linear/graphql", machine, "{}");
  EXPECT_EQ(r.status, 503);
  EXPECT_NE(r.raw.find("must install it again"), std::string::npos) << r.raw;
  // No Linear token ever shows in what the relay keeps.
  for (const auto& t : linear_->appTokens()) {
    auto o = svc.store().organization(org);
    EXPECT_EQ(o->value().access_token.find(t), std::string::npos);
  }
}

TEST_F(Webhooks, ATokenAboutToExpireIsRefreshedBeforeUse) {
  stop();
  linear_->setTokenLifetime(60);  // inside the margin
  start();
  // This install receives an app token that lives only 60 seconds. Tokens issued after it live
  // 86399 seconds.
  install(bob());
  linear_->setTokenLifetime(86399);
  linear_->addIssue("i-1", "VEL-1", "VEL");
  auto& svc = relay_->service();
  const Id org = svc.store().organizations()->back().id;
  const int before = linear_->refreshes();
  for (int i = 0; i < 3; ++i) {
    auto a = svc.tokens().graphql(Context::background(), org, linear::queries::kIssueForRouting, json{{"id", "i-1"}});
    ASSERT_TRUE(a.has_value()) << a.error().message();
    EXPECT_EQ(a->problem(), "");
  }
  // Three calls cause one refresh. The first call refreshes the short-lived token, and the new
  // token lasts long enough for the other two.
  EXPECT_EQ(linear_->refreshes(), before + 1);
}

TEST_F(Webhooks, DelegationsMadeWhileTheRelayWasDownAreRoutedWhenItStarts) {
  const std::string a = onlineMachine(bob(), "acme/app", "box-a");
  linear_->addIssue("i-1", "VEL-1", "VEL");
  ASSERT_EQ(linearHook(sessionCreated("s-1", "i-1", "VEL-1", "VEL")).status, 200);
  ASSERT_EQ(eventsOf(a).size(), 1u);
  // Builds an agent session the way the fake lists it, with createdAt one second after now and
  // team VEL.
  auto session = [](const std::string& id, const std::string& issue_id, const std::string& identifier, const std::string& status) {
    return json{{"id", id},
                {"status", status},
                {"createdAt", text::rfc3339(std::chrono::system_clock::now() + std::chrono::seconds(1))},
                {"issue", {{"id", issue_id}, {"identifier", identifier}, {"team", {{"key", "VEL"}}}}}};
  };
  linear_->addSession(session("s-1", "i-1", "VEL-1", "pending"));  // routed by its webhook already
  stop();
  // Delegated while the relay was down: three pending (over two pages) and one finished.
  for (int i = 2; i <= 5; ++i) {
    const std::string n = std::to_string(i);
    linear_->addIssue("i-" + n, "VEL-" + n, "VEL");
    linear_->addSession(session("s-" + n, "i-" + n, "VEL-" + n, i == 3 ? "complete" : "pending"));
  }
  start();
  // s-1 from its webhook, plus VEL-2, VEL-4 and VEL-5 from the pass at startup. VEL-3 is complete,
  // and s-1 was not routed a second time.
  auto evs = waitForEvents(a, 4);
  ASSERT_EQ(evs.size(), 4u);
  std::set<std::string> issues;
  for (const auto& e : evs) issues.insert(e["issue"]);
  EXPECT_EQ(issues, (std::set<std::string>{"VEL-1", "VEL-2", "VEL-4", "VEL-5"}));
  // A second pass (the periodic one) routes nothing again.
  relay_->service().reconcileAll();
  EXPECT_EQ(eventsOf(a).size(), 4u);
}

}  // namespace
}  // namespace kep::relayd::testing
