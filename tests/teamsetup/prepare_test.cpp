#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "kep/teamsetup/teamsetup.h"

namespace kep::teamsetup {
namespace {

using nlohmann::json;

// A GraphQL caller scripted per operation text, recording what it was sent. It keeps the
// caller contract: errors as errors, `data` into the output record.
class ScriptedLinear {
 public:
  using Answer = std::function<Result<json>(const json& variables)>;

  void on(const std::string& text, Answer answer) { answers_[text] = std::move(answer); }
  void onData(const std::string& text, json data) {
    on(text, [data](const json&) -> Result<json> { return data; });
  }

  Query caller() {
    return [this](const Context&, const std::string& text, const json& variables, json* out) -> Result<void> {
      calls.push_back({text, variables});
      auto it = answers_.find(text);
      if (it == answers_.end()) return failf("linear: unscripted operation");
      auto data = it->second(variables);
      if (!data) return fail(data.error());
      if (out != nullptr && !data->is_null()) *out = *data;
      return {};
    };
  }

  struct Call {
    std::string text;
    json variables;
  };
  std::vector<Call> calls;

  std::vector<json> sent(const std::string& text) const {
    std::vector<json> out;
    for (const auto& c : calls) {
      if (c.text == text) out.push_back(c.variables);
    }
    return out;
  }

 private:
  std::map<std::string, Answer> answers_;
};

struct S {
  const char* name;
  double position;
};

json teamWith(const std::vector<S>& states) {
  json nodes = json::array();
  int n = 0;
  for (const auto& s : states) {
    nodes.push_back({{"id", "st-" + std::to_string(n++)}, {"name", s.name}, {"type", "started"}, {"position", s.position}});
  }
  return {{"team", {{"id", "t1"}, {"key", "VEL"}, {"states", {{"nodes", nodes}}}}}};
}

const std::vector<S> kAllStates = {{"Backlog", 0}, {"Todo", 1},  {"In Progress", 2},
                                   {"In Review", 3}, {"In PR", 4}, {"Done", 5}};

// Echoes a created state back the way Linear does, keeping the position it was sent.
Result<json> created(const json& vars) {
  const json& in = vars["input"];
  return json{{"workflowStateCreate",
               {{"success", true},
                {"workflowState",
                 {{"id", "new-" + in["name"].get<std::string>()},
                  {"name", in["name"]},
                  {"type", in["type"]},
                  {"position", in.value("position", json())}}}}}};
}

json labelNodes(std::vector<json> nodes) { return {{"issueLabels", {{"nodes", nodes}}}}; }

class PrepareTest : public ::testing::Test {
 protected:
  Context ctx = Context::background();
  ScriptedLinear linear;
};

TEST_F(PrepareTest, CompleteTeamNeedsNothing) {
  linear.onData(kTeamQuery, teamWith(kAllStates));
  linear.onData(kLabelLookup, labelNodes({{{"id", "l"}, {"team", nullptr}}}));
  auto r = Prepare(ctx, linear.caller(), "t1", false);
  EXPECT_EQ(r.Team, "VEL");
  EXPECT_EQ(r.TeamID, "t1");
  EXPECT_TRUE(r.Created.empty());
  EXPECT_TRUE(r.Missing.empty());
  EXPECT_EQ(r.Error, "");
  EXPECT_EQ(r.States, (std::vector<std::string>{"Backlog", "Todo", "In Progress", "In Review", "In PR", "Done"}));
  EXPECT_EQ(Summary(r), "✓ VEL has every state and label kep needs");
  ASSERT_FALSE(linear.calls.empty());
  EXPECT_EQ(linear.calls[0].text,
            "query($id: String!) { team(id: $id) { id key states(first: 100) { nodes { id name type position } } } }");
  EXPECT_EQ(linear.calls[0].variables, (json{{"id", "t1"}}));
  EXPECT_EQ(linear.sent(kLabelLookup),
            (std::vector<json>{{{"name", "qa-passed"}}, {{"name", "changes-requested"}}, {{"name", "needs-input"}},
                               {{"name", "conflicts"}}}));
}

TEST_F(PrepareTest, NewStateLandsBetweenItsNeighbours) {
  linear.onData(kTeamQuery, teamWith({{"Backlog", 0}, {"Todo", 1}, {"In Progress", 2}, {"In PR", 4}, {"Done", 5}}));
  linear.on(kStateCreate, created);
  auto r = Prepare(ctx, linear.caller(), "t1", true);
  EXPECT_EQ(r.Created, (std::vector<std::string>{"state In Review"}));
  auto sent = linear.sent(kStateCreate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(linear.calls[1].text,
            "mutation($input: WorkflowStateCreateInput!) { workflowStateCreate(input: $input) { success workflowState { "
            "id name type position } } }");
  EXPECT_EQ(sent[0], (json{{"input",
                            {{"teamId", "t1"},
                             {"name", "In Review"},
                             {"type", "started"},
                             {"color", "#5E6AD2"},
                             {"position", 3.0}}}}));
}

TEST_F(PrepareTest, PositionsFollowStatesCreatedEarlierInTheRun) {
  linear.onData(kTeamQuery, teamWith({{"Backlog", 0}, {"Todo", 1}, {"In Progress", 2}, {"Done", 10}}));
  linear.on(kStateCreate, created);
  auto r = Prepare(ctx, linear.caller(), "t1", true);
  EXPECT_EQ(r.Created, (std::vector<std::string>{"state In Review", "state In PR"}));
  auto sent = linear.sent(kStateCreate);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0]["input"]["position"], 6.0);
  EXPECT_EQ(sent[1]["input"]["position"], 8.0);
}

TEST_F(PrepareTest, EdgePositionsAndNoNeighbours) {
  // Only a later neighbour for Backlog and Todo, only an earlier one for Done.
  linear.onData(kTeamQuery, teamWith({{"In Progress", 2}, {"In Review", 3}, {"In PR", 4}}));
  linear.on(kStateCreate, created);
  Prepare(ctx, linear.caller(), "t1", true);
  auto sent = linear.sent(kStateCreate);
  ASSERT_EQ(sent.size(), 3u);
  EXPECT_EQ(sent[0]["input"]["name"], "Backlog");
  EXPECT_EQ(sent[0]["input"]["position"], 1.0);  // Todo does not exist yet: In Progress - 1
  EXPECT_EQ(sent[1]["input"]["name"], "Todo");
  EXPECT_EQ(sent[1]["input"]["position"], 1.5);  // between the new Backlog (1) and In Progress (2)
  EXPECT_EQ(sent[2]["input"]["name"], "Done");
  EXPECT_EQ(sent[2]["input"]["position"], 5.0);

  ScriptedLinear empty;
  empty.onData(kTeamQuery, teamWith({{"Canceled", 9}}));
  empty.on(kStateCreate, [](const json&) -> Result<json> { return json{{"workflowStateCreate", {{"success", true}}}}; });
  auto r = Prepare(ctx, empty.caller(), "t1", true);
  EXPECT_EQ(r.Created.size(), 6u);
  auto first = empty.sent(kStateCreate).at(0);
  EXPECT_FALSE(first["input"].contains("position"));  // Linear chooses
  // A state created without a position gives its neighbours none to go by.
  EXPECT_FALSE(empty.sent(kStateCreate).at(1)["input"].contains("position"));
}

TEST_F(PrepareTest, StateNamesMatchExactly) {
  linear.onData(kTeamQuery, teamWith({{"Backlog", 0}, {"Todo", 1}, {"In progress", 2}, {"In Review", 3}, {"In PR", 4},
                                      {"Done", 5}}));
  linear.on(kStateCreate, created);
  auto r = Prepare(ctx, linear.caller(), "t1", true);
  EXPECT_EQ(r.Created, (std::vector<std::string>{"state In Progress"}));
  EXPECT_EQ(linear.sent(kStateCreate).at(0)["input"]["position"], 2.0);  // between Todo (1) and In Review (3)
}

TEST_F(PrepareTest, UnreadableTeamMarksEverythingMissing) {
  linear.onData(kTeamQuery, {{"team", nullptr}});
  auto r = Prepare(ctx, linear.caller(), "t1", false);
  EXPECT_EQ(r.Team, "");
  EXPECT_EQ(r.Missing,
            (std::vector<std::string>{"state Backlog", "state Todo", "state In Progress", "state In Review",
                                      "state In PR", "state Done", "label qa-passed", "label changes-requested",
                                      "label needs-input", "label conflicts"}));
  EXPECT_EQ(r.Error, "the kep app can't see team t1");
  EXPECT_EQ(linear.calls.size(), 1u);
  EXPECT_EQ(Summary(r),
            "✗ t1 is missing state Backlog, state Todo, state In Progress, state In Review, state In PR, state Done, "
            "label qa-passed, label changes-requested, label needs-input, label conflicts: the kep app can't see team "
            "t1");

  ScriptedLinear failing;
  failing.on(kTeamQuery, [](const json&) -> Result<json> { return failf("linear: Entity not found"); });
  auto states_only = Prepare(ctx, failing.caller(), "t1", true);
  EXPECT_EQ(states_only.Missing.size(), 6u);  // no labels when only states were asked for
  EXPECT_EQ(states_only.Error, "linear: Entity not found");
}

TEST_F(PrepareTest, StatesOnlyNeverLooksAtLabels) {
  linear.onData(kTeamQuery, teamWith(kAllStates));
  auto r = Prepare(ctx, linear.caller(), "t1", true);
  EXPECT_TRUE(r.OK());
  EXPECT_EQ(linear.calls.size(), 1u);
}

TEST_F(PrepareTest, EachStateFailsOnItsOwnAndOnlyTheFirstFailureIsKept) {
  linear.onData(kTeamQuery, teamWith({{"Backlog", 0}, {"Todo", 1}, {"In Progress", 2}, {"Done", 5}}));
  linear.on(kStateCreate, [](const json& vars) -> Result<json> {
    std::string name = vars["input"]["name"];
    if (name == "In Review") return json{{"workflowStateCreate", {{"success", false}}}};
    if (name == "In PR") return failf("linear: forbidden");
    return created(vars);
  });
  auto r = Prepare(ctx, linear.caller(), "t1", true);
  EXPECT_EQ(r.Missing, (std::vector<std::string>{"state In Review", "state In PR"}));
  EXPECT_EQ(r.Error, "state In Review: Linear didn't create it");
  EXPECT_EQ(Summary(r), "✗ VEL is missing state In Review, state In PR: state In Review: Linear didn't create it");
}

TEST_F(PrepareTest, LabelOfAnotherTeamIsCreatedAsAWorkspaceLabel) {
  linear.onData(kTeamQuery, teamWith(kAllStates));
  linear.on(kLabelLookup, [](const json& vars) -> Result<json> {
    if (vars["name"] == "conflicts") return labelNodes({{{"id", "x"}, {"team", {{"id", "t2"}}}}});
    return labelNodes({{{"id", "own"}, {"team", {{"id", "t1"}}}}});
  });
  linear.onData(kLabelCreate, {{"issueLabelCreate", {{"success", true}}}});
  auto r = Prepare(ctx, linear.caller(), "t1", false);
  EXPECT_EQ(r.Created, (std::vector<std::string>{"label conflicts"}));
  EXPECT_EQ(Summary(r), "✓ VEL has every state and label kep needs (created label conflicts)");
  auto sent = linear.sent(kLabelCreate);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0], (json{{"input",
                            {{"name", "conflicts"},
                             {"color", "#F2994A"},
                             {"description",
                              "The PR conflicts with main; kep is recovering it (architect, developer, QA, reviewer)."}}}}));
}

TEST_F(PrepareTest, RefusedWorkspaceLabelFallsBackToATeamLabel) {
  linear.onData(kTeamQuery, teamWith(kAllStates));
  linear.on(kLabelLookup, [](const json& vars) -> Result<json> {
    if (vars["name"] == "needs-input" || vars["name"] == "conflicts") return labelNodes({});
    return labelNodes({{{"id", "w"}, {"team", nullptr}}});
  });
  linear.on(kLabelCreate, [](const json& vars) -> Result<json> {
    bool team_label = vars["input"].contains("teamId");
    if (vars["input"]["name"] == "conflicts") {
      if (team_label) return json{{"issueLabelCreate", {{"success", false}}}};
      return failf("linear: not an admin");
    }
    if (!team_label) return failf("linear: not an admin");
    return json{{"issueLabelCreate", {{"success", true}}}};
  });
  auto r = Prepare(ctx, linear.caller(), "t1", false);
  EXPECT_EQ(r.Created, (std::vector<std::string>{"label needs-input"}));
  EXPECT_EQ(r.Missing, (std::vector<std::string>{"label conflicts"}));
  EXPECT_EQ(r.Error, "label conflicts: linear: not an admin (as a team label: Linear didn't create it)");
  auto sent = linear.sent(kLabelCreate);
  ASSERT_EQ(sent.size(), 4u);
  EXPECT_EQ(sent[1]["input"]["teamId"], "t1");
  EXPECT_EQ(Summary(r),
            "✗ VEL is missing label conflicts (created label needs-input): label conflicts: linear: not an admin (as a "
            "team label: Linear didn't create it)");
}

TEST_F(PrepareTest, FailedLabelLookupIsRecordedAndTheOthersGoOn) {
  linear.onData(kTeamQuery, teamWith(kAllStates));
  linear.on(kLabelLookup, [](const json& vars) -> Result<json> {
    if (vars["name"] == "qa-passed") return failf("linear: timeout");
    if (vars["name"] == "changes-requested") return json{{"issueLabels", {{"nodes", "oops"}}}};
    return labelNodes({{{"id", "w"}, {"team", nullptr}}});
  });
  auto r = Prepare(ctx, linear.caller(), "t1", false);
  EXPECT_EQ(r.Missing, (std::vector<std::string>{"label qa-passed", "label changes-requested"}));
  EXPECT_EQ(r.Error, "label qa-passed: linear: timeout");
  EXPECT_EQ(linear.sent(kLabelLookup).size(), 4u);
}

TEST(SummaryTest, Forms) {
  protocol::TeamSetup s;
  s.TeamID = "team-id-1";
  EXPECT_EQ(Summary(s), "✓ team-id-1 has every state and label kep needs");
  s.Team = "VEL";
  s.Created = {"state In PR", "label conflicts"};
  s.States = {"Todo"};
  EXPECT_EQ(Summary(s), "✓ VEL has every state and label kep needs (created state In PR, label conflicts)");
  s.Created.clear();
  s.Error = "linear: boom";
  EXPECT_EQ(Summary(s), "✗ VEL is missing : linear: boom");
  s.Error.clear();
  s.Missing = {"state In PR"};
  EXPECT_EQ(Summary(s), "✗ VEL is missing state In PR");
}

}  // namespace
}  // namespace kep::teamsetup
