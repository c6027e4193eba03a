// kep's Linear, team set-up and GitHub clients against the sandbox over loopback HTTP.

#include <algorithm>

#include "e2e_world.h"
#include "kep/github/client.h"
#include "kep/linear/client.h"
#include "kep/teamsetup/teamsetup.h"

namespace kep::e2e::testing {
namespace {

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

std::vector<std::string> labelsOf(const json& issue) {
  std::vector<std::string> out;
  for (const auto& l : issue.value("labels", json::array())) {
    out.push_back(l.is_string() ? l.get<std::string>() : l.value("name", ""));
  }
  return out;
}

class Clients : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    config_ = cfg();
    linear_ = std::make_unique<linear::Client>(config_, [this](const std::string& k) { return kv(k); });
  }
  // The client's kept-alive connection would hold the server's stop up.
  void TearDown() override {
    linear_.reset();
    World::TearDown();
  }
  config::Config config_;
  std::unique_ptr<linear::Client> linear_;
  Context ctx_ = Context::background();
};

TEST_F(Clients, LinearReadsAndChangesAnIssue) {
  auto id = newIssue("Add login");
  auto issue = linear_->Issue(ctx_, id);
  ASSERT_TRUE(issue.has_value()) << issue.error().message();
  EXPECT_EQ(issue->Identifier, id);
  EXPECT_EQ(issue->Title, "Add login");
  EXPECT_EQ(issue->State, "Backlog");
  EXPECT_EQ(issue->TeamKey, "VEL");
  EXPECT_FALSE(issue->ID.empty());
  // Lower case reaches the same issue.
  auto lower = linear_->Issue(ctx_, "vel-1");
  ASSERT_TRUE(lower.has_value()) << lower.error().message();
  EXPECT_EQ(lower->ID, issue->ID);

  ASSERT_TRUE(linear_->SetState(ctx_, *issue, "In Progress").has_value());
  EXPECT_EQ(sandboxIssue(id)["state"], "In Progress");
  auto moved = linear_->Issue(ctx_, id);
  ASSERT_TRUE(moved.has_value());
  EXPECT_EQ(moved->State, "In Progress");

  // Adding twice leaves one label; removing twice is quiet.
  ASSERT_TRUE(linear_->AddLabel(ctx_, *moved, "qa-passed").has_value());
  auto labelled = linear_->Issue(ctx_, id);
  ASSERT_TRUE(labelled.has_value());
  EXPECT_TRUE(labelled->Has("qa-passed"));
  ASSERT_TRUE(linear_->AddLabel(ctx_, *labelled, "qa-passed").has_value());
  auto twice = labelsOf(sandboxIssue(id));
  EXPECT_EQ(std::count(twice.begin(), twice.end(), "qa-passed"), 1) << sandboxIssue(id).dump();

  ASSERT_TRUE(linear_->RemoveLabel(ctx_, *labelled, "qa-passed").has_value());
  EXPECT_FALSE(contains(labelsOf(sandboxIssue(id)), "qa-passed"));
  auto unlabelled = linear_->Issue(ctx_, id);
  ASSERT_TRUE(unlabelled.has_value());
  EXPECT_FALSE(unlabelled->Has("qa-passed"));
  EXPECT_TRUE(linear_->RemoveLabel(ctx_, *unlabelled, "qa-passed").has_value());
}

TEST_F(Clients, LinearUnknownIssueIsAnError) {
  auto issue = linear_->Issue(ctx_, "VEL-404");
  EXPECT_FALSE(issue.has_value());
}

TEST_F(Clients, LinearPostsActivitiesIntoTheAgentSession) {
  auto id = newIssue("Narrated work");
  auto delegated = control("POST", "/sandbox/issues/" + id + "/delegate", json::object());
  ASSERT_TRUE(delegated.contains("agentSessionId")) << delegated.dump();
  const std::string session = delegated["agentSessionId"].get<std::string>();

  ASSERT_TRUE(linear_->Activity(ctx_, session, "thought", "Reading the plan", true).has_value());
  ASSERT_TRUE(linear_->Activity(ctx_, session, "response", "Ready for you to merge", false).has_value());
  ASSERT_TRUE(linear_->Action(ctx_, session, "Read", "src/login.cpp").has_value());

  auto shown = sandboxIssue(id);
  ASSERT_EQ(shown["sessions"].size(), 1u) << shown.dump();
  const json& acts = shown["sessions"][0]["activities"];
  ASSERT_EQ(acts.size(), 3u) << acts.dump();
  const std::string all = acts.dump();
  for (const char* want : {"Reading the plan", "Ready for you to merge", "src/login.cpp", "thought", "response"}) {
    EXPECT_NE(all.find(want), std::string::npos) << want << " in " << all;
  }
  // An unknown session is refused, not swallowed.
  EXPECT_FALSE(linear_->Activity(ctx_, "no-such-session", "thought", "x", false).has_value());
}

TEST_F(Clients, LinearTeamAndCheckOnACompleteTeam) {
  auto team = linear_->Team(ctx_, "VEL");
  ASSERT_TRUE(team.has_value()) << team.error().message();
  EXPECT_FALSE(team->ID.empty());
  for (const char* s : {"Backlog", "Todo", "In Progress", "In Review", "In PR", "Done"}) {
    EXPECT_TRUE(contains(team->States, s)) << s;
  }
  EXPECT_TRUE(linear_->Check(ctx_, {"VEL"}).empty());
  EXPECT_FALSE(linear_->Team(ctx_, "NOPE").has_value());
}

// A team made without "In PR" and without the workflow labels: Check names what is missing,
// the relay's set-up creates it (the state placed between its neighbours), and Check is then
// satisfied.
TEST_F(Clients, LinearCheckAndSetupRepairATeam) {
  ASSERT_FALSE(control("POST", "/sandbox/teams",
                       {{"key", "OPS"}, {"omitStates", {"In PR"}}, {"labels", false}})
                   .is_null());
  auto problems = linear_->Check(ctx_, {"OPS"});
  ASSERT_FALSE(problems.empty());
  EXPECT_TRUE(std::any_of(problems.begin(), problems.end(),
                          [](const std::string& p) { return p.find("In PR") != std::string::npos; }))
      << problems.front();

  auto team = linear_->Team(ctx_, "OPS");
  ASSERT_TRUE(team.has_value());
  EXPECT_FALSE(contains(team->States, "In PR"));
  auto setup = linear_->Setup(ctx_, {team->ID});
  ASSERT_TRUE(setup.has_value()) << setup.error().message();
  ASSERT_EQ(setup->size(), 1u);
  EXPECT_TRUE(setup->front().OK()) << setup->front().Error;
  EXPECT_FALSE(setup->front().Created.empty());

  auto repaired = linear_->Team(ctx_, "OPS");
  ASSERT_TRUE(repaired.has_value());
  auto at = [&](const std::string& s) {
    return std::find(repaired->States.begin(), repaired->States.end(), s) - repaired->States.begin();
  };
  ASSERT_TRUE(contains(repaired->States, "In PR"));
  EXPECT_LT(at("In Review"), at("In PR"));
  EXPECT_LT(at("In PR"), at("Done"));
  EXPECT_TRUE(linear_->Check(ctx_, {"OPS"}).empty());
}

// Moving an issue to a state its team lacks makes the client ask the relay to create the
// team's states, then move it.
TEST_F(Clients, LinearSetStateRepairsAMissingState) {
  ASSERT_FALSE(control("POST", "/sandbox/teams", {{"key", "OPT"}, {"omitStates", {"In Review"}}}).is_null());
  auto made = control("POST", "/sandbox/issues", {{"title", "Needs review"}, {"team", "OPT"}});
  ASSERT_TRUE(made.contains("identifier"));
  const std::string id = made["identifier"].get<std::string>();
  auto issue = linear_->Issue(ctx_, id);
  ASSERT_TRUE(issue.has_value());
  auto moved = linear_->SetState(ctx_, *issue, "In Review");
  ASSERT_TRUE(moved.has_value()) << moved.error().message();
  EXPECT_EQ(sandboxIssue(id)["state"], "In Review");
}

// Without repair rights nothing can be created: the error says what is missing.
TEST_F(Clients, LinearSetStateReportsWhatCannotBeRepaired) {
  ASSERT_FALSE(control("POST", "/sandbox/teams",
                       {{"key", "FIX"}, {"omitStates", {"In PR"}}, {"canCreateStates", false}})
                   .is_null());
  auto made = control("POST", "/sandbox/issues", {{"title", "Stuck"}, {"team", "FIX"}});
  ASSERT_TRUE(made.contains("identifier"));
  auto issue = linear_->Issue(ctx_, made["identifier"].get<std::string>());
  ASSERT_TRUE(issue.has_value());
  auto moved = linear_->SetState(ctx_, *issue, "In PR");
  ASSERT_FALSE(moved.has_value());
  EXPECT_TRUE(is(moved.error(), linear::errMissing)) << moved.error().message();
  EXPECT_NE(moved.error().message().find("In PR"), std::string::npos) << moved.error().message();
}

TEST_F(Clients, TeamSetupPrepareCreatesStatesAndLabels) {
  ASSERT_FALSE(control("POST", "/sandbox/teams",
                       {{"key", "PRE"}, {"omitStates", {"Todo", "In PR"}}, {"labels", false}})
                   .is_null());
  auto team = linear_->Team(ctx_, "PRE");
  ASSERT_TRUE(team.has_value());
  auto setup = teamsetup::Prepare(ctx_, linear_->Caller(), team->ID, false);
  EXPECT_TRUE(setup.OK()) << setup.Error;
  EXPECT_FALSE(setup.Created.empty());
  auto prepared = linear_->Team(ctx_, "PRE");
  ASSERT_TRUE(prepared.has_value());
  EXPECT_TRUE(contains(prepared->States, "Todo"));
  EXPECT_TRUE(contains(prepared->States, "In PR"));
  EXPECT_TRUE(linear_->Check(ctx_, {"PRE"}).empty());

  // A second pass finds nothing to do.
  auto again = teamsetup::Prepare(ctx_, linear_->Caller(), team->ID, false);
  EXPECT_TRUE(again.OK()) << again.Error;
  EXPECT_TRUE(again.Created.empty());
}

class GitHub : public World {
 protected:
  void SetUp() override {
    World::SetUp();
    ::setenv("KEP_GITHUB_API_URL", (base_ + "/github/").c_str(), 1);
    config_ = cfg();
    client_ = std::make_unique<github::Client>(config_);
    client_->recheck_interval = std::chrono::milliseconds(20);
    client_->max_rechecks = 10;
  }
  void TearDown() override {
    client_.reset();
    ::unsetenv("KEP_GITHUB_API_URL");
    World::TearDown();
  }
  json openPull(const std::string& head) {
    return control("POST", "/sandbox/pulls",
                   {{"repo", "acme/app"}, {"head", head}, {"base", "main"}, {"title", "Work on " + head}});
  }
  config::Config config_;
  std::unique_ptr<github::Client> client_;
  Context ctx_ = Context::background();
};

TEST_F(GitHub, OpenPRFindsTheBranchsPullRequest) {
  auto none = client_->OpenPR(ctx_, "vel-1-add-login");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->has_value());

  ASSERT_FALSE(openPull("vel-1-add-login").is_null());
  ASSERT_FALSE(openPull("vel-2-other").is_null());
  auto pr = client_->OpenPR(ctx_, "vel-1-add-login");
  ASSERT_TRUE(pr.has_value()) << pr.error().message();
  ASSERT_TRUE(pr->has_value());
  EXPECT_EQ((*pr)->Branch, "vel-1-add-login");
  EXPECT_GT((*pr)->Number, 0);
  EXPECT_NE((*pr)->URL.find("acme/app"), std::string::npos) << (*pr)->URL;
}

TEST_F(GitHub, ConflictingWaitsForMergeability) {
  struct Case {
    const char* name;
    json mergeable;
    const char* state;
    bool want;
  };
  const Case cases[] = {
      {"conflicting", false, "dirty", true},
      {"clean", true, "clean", false},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string branch = "vel-" + std::to_string(++n) + "-work";
    auto opened = openPull(branch);
    ASSERT_TRUE(opened.contains("number")) << opened.dump();
    ASSERT_FALSE(control("POST", "/sandbox/pulls/mergeable",
                         {{"number", opened["number"]},
                          {"mergeable", c.mergeable},
                          {"mergeableState", c.state},
                          {"nullReads", 3}})
                     .is_null());
    auto found = client_->Conflicting(ctx_, branch);
    ASSERT_TRUE(found.has_value()) << found.error().message();
    ASSERT_TRUE(found->PR.has_value());
    EXPECT_EQ(found->PR->Branch, branch);
    EXPECT_EQ(found->Conflicting, c.want);
    // Every "not computed yet" read was used up on the way.
    for (const auto& p : control("GET", "/sandbox/pulls").value("pulls", json::array())) {
      if (p["head"].value("ref", "") == branch) {
        EXPECT_EQ(p.value("nullReads", -1), 0) << p.dump();
      }
    }
  }
  // A branch without a pull request has nothing to conflict.
  auto none = client_->Conflicting(ctx_, "vel-9-none");
  ASSERT_TRUE(none.has_value()) << none.error().message();
  EXPECT_FALSE(none->PR.has_value());
  EXPECT_FALSE(none->Conflicting);
}

}  // namespace
}  // namespace kep::e2e::testing
