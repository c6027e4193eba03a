/*
 * Covers the client's self-repair: when a workflow state or label a team needs is missing, the
 * client asks the relay's setup endpoint to create it and then looks again. RepairTest scripts a
 * team that has only In Progress until the setup handler sets repaired, and each test can choose
 * whether setup repairs and what status it returns. The tests pin the request order, a one-minute
 * pause per team after an unsuccessful repair, that only a missing item leads to repair, and that
 * the client's lock is not held during the relay call. The last test calls Setup directly.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "linear/fixture.h"

namespace kep::linear::testing {
namespace {

constexpr const char* kSetupPath = "/v1/linear/setup";

// A team without "In PR" until the relay is asked to set it up.
class RepairTest : public LinearTest {
 protected:
  RepairTest() {
    // The states answer reads repaired on each call, so the lookup after setup sees In PR and the
    // retry can find it.
    answer(kWorkflowStatesQuery, [this](const json& vars) {
      json nodes = {{{"id", "s-prog"}, {"name", "In Progress"}}};
      if (repaired.load()) nodes.push_back({{"id", "s-pr"}, {"name", "In PR"}});
      (void)vars;
      return Reply{.body = json{{"data", {{"workflowStates", {{"nodes", nodes}}}}}}.dump()};
    });
    answerData(kIssueUpdateState, {{"issueUpdate", {{"success", true}}}});
    // Every label lookup comes back empty, so any label is missing for the team.
    answerData(kLabelsByName, {{"issueLabels", {{"nodes", json::array()}}}});
    // The handler copies setup_repairs into repaired, so with setup_repairs false the relay
    // answers 200 yet In PR stays missing. Any status but 200 gets an error body instead.
    srv.on("POST", kSetupPath, [this](const RecordedRequest&) {
      repaired.store(setup_repairs.load());
      const int status = setup_status.load();
      return Reply{.status = status,
                   .body = status == 200
                               ? R"({"teams":[{"team":"VEL","teamId":"team-1","created":["state In PR"],"missing":[]}]})"
                               : R"({"error":"linear app lacks admin rights"})"};
    });
  }

  // Set by the test, read by the fake's own threads: the socket between them is no
  // ordering that ThreadSanitizer can see.
  std::atomic<bool> repaired{false};
  // Whether the next setup call makes In PR appear in later state lookups.
  std::atomic<bool> setup_repairs{true};
  // Status the setup handler returns. Only 200 gets the success body.
  std::atomic<int> setup_status{200};
};

TEST_F(RepairTest, MissingStateAsksTheRelayOnceAndRetries) {
  auto r = client->SetState(ctx, issueIn("In Review"), "In PR");
  ASSERT_TRUE(r) << r.error().message();

  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 4u);  // states, setup, states again, update
  EXPECT_EQ(reqs[1].method, "POST");
  EXPECT_EQ(reqs[1].path, kSetupPath);
  EXPECT_EQ(reqs[1].header("Authorization"), std::string("Bearer ") + kRelayToken);
  // The setup body names the team by the issue's TeamID.
  EXPECT_EQ(json::parse(reqs[1].body), (json{{"teamIds", {"team-1"}}}));
  // The retried update uses s-pr, found by the second states lookup.
  EXPECT_EQ(json::parse(reqs[3].body)["variables"], (json{{"id", "issue-1"}, {"state", "s-pr"}}));
}

TEST_F(RepairTest, WithinAMinuteTheSameTeamFailsAtOnceThenMayAskAgain) {
  setup_repairs = false;  // the relay answers but cannot create the state
  auto first = client->SetState(ctx, issueIn("In Review"), "In PR");
  ASSERT_FALSE(first);
  EXPECT_EQ(srv.count("POST", kSetupPath), 1u);

  // 59 s after the unsuccessful repair, another gap in the same team fails at once with errMissing
  // and no second setup call, even though it is a label rather than a state.
  now += std::chrono::seconds(59);
  auto second = client->AddLabel(ctx, issueIn("In Review"), "conflicts");
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), errMissing));
  EXPECT_EQ(second.error().message(),
            "label \"conflicts\" does not exist in the team; `kep check --fix` asks the relay to create it");
  EXPECT_EQ(srv.count("POST", kSetupPath), 1u);

  // At 60 s the pause is over, so the next gap asks the relay again. Since setup still answers 200
  // without the state, the message is the plain missing-item text.
  now += std::chrono::seconds(1);
  auto third = client->SetState(ctx, issueIn("In Review"), "In PR");
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().message(),
            "workflow state \"In PR\" does not exist in the team; `kep check --fix` asks the relay to create it");
  EXPECT_EQ(srv.count("POST", kSetupPath), 2u);
}

TEST_F(RepairTest, AnotherTeamIsRepairedOnItsOwnClock) {
  // The pause is kept per team: team-2 gets its own setup call right after team-1's failed.
  setup_repairs = false;
  ASSERT_FALSE(client->SetState(ctx, issueIn("In Review"), "In PR"));
  Issue other = issueIn("In Review");
  other.TeamID = "team-2";
  ASSERT_FALSE(client->SetState(ctx, other, "In PR"));
  std::vector<json> asked;
  for (const auto& r : srv.requests()) {
    if (r.path == kSetupPath) asked.push_back(json::parse(r.body));
  }
  EXPECT_EQ(asked, (std::vector<json>{{{"teamIds", {"team-1"}}}, {{"teamIds", {"team-2"}}}}));
}

TEST_F(RepairTest, AFailedRepairRequestIsReportedBesideTheMissingItem) {
  // A non-200 setup answer keeps errMissing and appends the relay's error text in parentheses
  // after the missing-item message.
  setup_status = 502;
  auto r = client->SetState(ctx, issueIn("In Review"), "In PR");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errMissing));
  EXPECT_EQ(r.error().message(),
            "workflow state \"In PR\" does not exist in the team; `kep check --fix` asks the relay to create it "
            "(asking the relay to create it: relay POST /v1/linear/setup: linear app lacks admin rights)");
  EXPECT_EQ(r.error().message().find(kRelayToken), std::string::npos);
}

TEST_F(RepairTest, OtherErrorsAreNotRepaired) {
  // A GraphQL error from the lookup is returned as is, and no setup request is made.
  answer(kWorkflowStatesQuery,
         [](const json&) { return Reply{.body = R"({"errors":[{"message":"rate limited"}]})"}; });
  auto r = client->SetState(ctx, issueIn("In Review"), "In PR");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "linear: rate limited");
  EXPECT_EQ(srv.count("POST", kSetupPath), 0u);
}

// While one job waits for the relay to repair a team, a second job meeting the same gap
// fails at once instead of queueing behind the first one's relay call.
TEST_F(RepairTest, TheLockIsNotHeldAcrossTheRelayCall) {
  std::mutex mu;
  std::condition_variable cv;
  bool setup_entered = false;
  bool release = false;
  // The handler signals on entry and then blocks until release, holding the first job inside its
  // relay call.
  srv.on("POST", kSetupPath, [&](const RecordedRequest&) {
    std::unique_lock lock(mu);
    setup_entered = true;
    cv.notify_all();
    // The 20 s bound ends the handler even if release never comes, so a failing test cannot hang
    // forever.
    cv.wait_for(lock, std::chrono::seconds(20), [&] { return release; });
    return Reply{.body = R"({"teams":[]})"};
  });

  std::thread first([&] { (void)client->SetState(ctx, issueIn("In Review"), "In PR"); });
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(20), [&] { return setup_entered; }));
  }
  // This runs while the first job is held in setup. It must return rather than wait on the
  // client's lock, failing with errMissing and making no second setup call.
  auto second = client->AddLabel(ctx, issueIn("In Review"), "conflicts");
  {
    std::lock_guard lock(mu);
    release = true;
    cv.notify_all();
  }
  // Joining only after release lets the held handler finish, so the first job is not left waiting
  // out its 20 s bound.
  first.join();
  ASSERT_FALSE(second);
  EXPECT_TRUE(is(second.error(), errMissing));
  EXPECT_EQ(srv.count("POST", kSetupPath), 1u);
}

TEST_F(LinearTest, SetupPostsTheTeamIdsWithTheRelayToken) {
  // The relay's per-team report is passed through as sent: Missing and Error come back unchanged.
  srv.on("POST", "/v1/linear/setup", Reply{.body = R"({"teams":[{"team":"VEL","teamId":"t1","created":["label conflicts"],"missing":["state In PR"],"error":"no rights"}]})"});
  auto r = client->Setup(ctx, {"t1", "t2"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].Team, "VEL");
  EXPECT_EQ((*r)[0].Missing, (std::vector<std::string>{"state In PR"}));
  EXPECT_EQ((*r)[0].Error, "no rights");
  auto reqs = srv.requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].header("Authorization"), std::string("Bearer ") + kRelayToken);
  EXPECT_EQ(json::parse(reqs[0].body), (json{{"teamIds", {"t1", "t2"}}}));

  // Setup also needs the token and sends nothing without it, so the request count stays at one.
  setKey("relay.token", "");
  auto signed_out = client->Setup(ctx, {"t1"});
  ASSERT_FALSE(signed_out);
  EXPECT_EQ(signed_out.error().message(), "not signed in to the relay: run `kep login`");
  EXPECT_EQ(srv.requests().size(), 1u);
}

}  // namespace
}  // namespace kep::linear::testing
