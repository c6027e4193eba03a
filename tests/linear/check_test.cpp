/*
 * Drives the client's team lookup, its Check report and team set-up against the fixture's loopback
 * relay, which answers each GraphQL operation by its exact query text. Each test scripts replies
 * with answer or answerData before calling the client. It then reads back what the relay received
 * through sent() or srv.requests(), so the order of requests and their variables are checked too.
 * Check runs against a complete team, which yields no problems, and against teams with gaps, where
 * the expected list pins the order in which problems are reported.
 */
#include <gtest/gtest.h>

#include "kep/teamsetup/teamsetup.h"
#include "linear/fixture.h"

namespace kep::linear::testing {
namespace {

// Builds the data of a teams lookup holding one team with the given id, with its states listed in
// the given order, which is the shape Team and Check read.
json team(const std::string& id, std::vector<std::string> states) {
  json nodes = json::array();
  for (auto& s : states) nodes.push_back({{"name", s}});
  return {{"teams", {{"nodes", {{{"id", id}, {"states", {{"nodes", nodes}}}}}}}}};
}

TEST_F(LinearTest, TeamGivesItsIdAndStatesInOrder) {
  answerData(kTeamByKey, team("t1", {"Todo", "Backlog"}));
  auto t = client->Team(ctx, "VEL");
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->ID, "t1");
  EXPECT_EQ(t->States, (std::vector<std::string>{"Todo", "Backlog"}));
  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // The query text must match byte for byte, because the fixture routes replies by exact operation
  // text.
  EXPECT_EQ(s[0].query,
            "query($key: String!) { teams(filter: { key: { eq: $key } }) { nodes { id states { nodes { name } } } } }");
  EXPECT_EQ(s[0].variables, (json{{"key", "VEL"}}));

  // An empty nodes list means the key matched no team, and Team turns that into an error naming
  // the key instead of returning an empty record.
  answerData(kTeamByKey, {{"teams", {{"nodes", json::array()}}}});
  auto none = client->Team(ctx, "NOPE");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message(), "team NOPE is not visible to the app");
}

TEST_F(LinearTest, CheckListsProblemsInOrder) {
  // With the linked account cleared, the missing login is reported first, before any team problem.
  setKey("relay.linearId", "");
  // Only VEL gets a team. Any other key gets an empty list, so OPS comes out as not visible to the
  // app.
  answer(kTeamByKey, [](const json& vars) {
    if (vars["key"] == "VEL") {
      // State names are matched exactly: "In progress" in lower case does not count as "In
      // Progress", and "In PR" is absent, so both are reported. Canceled is also absent here yet
      // is not reported.
      return Reply{.body = json{{"data", team("t1", {"Backlog", "Todo", "In progress", "In Review", "Done"})}}.dump()};
    }
    return Reply{.body = json{{"data", {{"teams", {{"nodes", json::array()}}}}}}.dump()};
  });
  // qa-passed has a null team and changes-requested belongs to t1, so both count for VEL.
  // needs-input belongs only to t9, so VEL lacks it. The conflicts lookup fails, and its GraphQL
  // error is reported with the linear: prefix instead of a missing-label line.
  answer(kLabelsByName, [](const json& vars) {
    std::string name = vars["name"];
    json nodes = json::array();
    if (name == "qa-passed") nodes.push_back({{"id", "l1"}, {"team", nullptr}});
    if (name == "changes-requested") nodes.push_back({{"id", "l2"}, {"team", {{"id", "t1"}}}});
    if (name == "needs-input") nodes.push_back({{"id", "l3"}, {"team", {{"id", "t9"}}}});
    if (name == "conflicts") return Reply{.body = R"({"errors":[{"message":"label lookup broke"}]})"};
    return Reply{.body = json{{"data", {{"issueLabels", {{"nodes", nodes}}}}}}.dump()};
  });

  // Teams are checked in the order given, so every VEL problem comes before OPS's.
  auto problems = client->Check(ctx, {"VEL", "OPS"});
  EXPECT_EQ(problems,
            (std::vector<std::string>{
                "no Linear account linked: run `kep login`",
                "VEL: workflow state \"In Progress\" missing (`kep check --fix` asks the relay to create it)",
                "VEL: workflow state \"In PR\" missing (`kep check --fix` asks the relay to create it)",
                "VEL: label \"needs-input\" missing (`kep check --fix` asks the relay to create it)",
                "linear: label lookup broke",
                "team OPS is not visible to the app",
            }));
}

TEST_F(LinearTest, CheckWithoutTeamsSaysSo) {
  // With no teams, Check returns a single hint, and the empty request log shows nothing reached
  // the relay.
  EXPECT_EQ(client->Check(ctx, {}),
            (std::vector<std::string>{
                "this repo builds for no Linear team yet: run `kep init` to choose its teams"}));
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(LinearTest, CheckOfACompleteTeamIsEmpty) {
  // The team has every state Check looks for. The one workspace label answers every label lookup,
  // so no label is missing either.
  answerData(kTeamByKey, team("t1", {"Backlog", "Todo", "In Progress", "In Review", "In PR", "Done", "Canceled"}));
  answerData(kLabelsByName, {{"issueLabels", {{"nodes", {{{"id", "l"}, {"team", nullptr}}}}}}});
  EXPECT_TRUE(client->Check(ctx, {"VEL"}).empty());
}

// Team set-up runs over this client's Query as its GraphQL caller.
TEST_F(LinearTest, PrepareRunsThroughTheRelayProxy) {
  // The team's states lack "In PR" and leave position 4 free between In Review at 3 and Done at 5.
  answerData(teamsetup::kTeamQuery,
             {{"team",
               {{"id", "t1"},
                {"key", "VEL"},
                {"states",
                 {{"nodes",
                   {{{"id", "a"}, {"name", "Backlog"}, {"type", "backlog"}, {"position", 0}},
                    {{"id", "b"}, {"name", "Todo"}, {"type", "unstarted"}, {"position", 1}},
                    {{"id", "c"}, {"name", "In Progress"}, {"type", "started"}, {"position", 2}},
                    {{"id", "d"}, {"name", "In Review"}, {"type", "started"}, {"position", 3}},
                    {{"id", "e"}, {"name", "Done"}, {"type", "completed"}, {"position", 5}}}}}}}}});
  // Creation reports success, so Prepare lists the state under Created rather than Missing.
  answerData(teamsetup::kStateCreate, {{"workflowStateCreate",
                                        {{"success", true},
                                         {"workflowState",
                                          {{"id", "f"}, {"name", "In PR"}, {"type", "started"}, {"position", 4}}}}}});
  // Caller() hands Prepare this client's Query, so both of Prepare's requests pass through the
  // relay proxy and appear in sent().
  auto result = teamsetup::Prepare(ctx, client->Caller(), "t1", true);
  EXPECT_EQ(result.Created, (std::vector<std::string>{"state In PR"}));
  EXPECT_TRUE(result.Missing.empty());
  EXPECT_EQ(teamsetup::Summary(result), "✓ VEL has every state and label kep needs (created state In PR)");
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  // The create mutation asks for position 4, between In Review and Done. JSON numbers compare
  // equal to 4.0.
  EXPECT_EQ(s[1].variables["input"]["position"], 4.0);
}

}  // namespace
}  // namespace kep::linear::testing
