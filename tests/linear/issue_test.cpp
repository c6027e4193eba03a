/*
 * Covers the client's issue-level operations: reading an issue, moving it to a workflow state,
 * adding and removing labels, posting agent activity, and decoding a project through the generic
 * Query. Each test scripts the relay's answer per operation text and runs one client call. It then
 * checks the exact query and variables the relay saw, in order, along with the record or error
 * returned. State and label changes first look up a name to get its id and then send the mutation,
 * so a successful change shows two requests. When the issue already matches the target, no request
 * is sent at all.
 */
#include <gtest/gtest.h>

#include "linear/fixture.h"

namespace kep::linear::testing {
namespace {

// A full answer for the issue operation. Its inverse relations mix blocks with related and
// duplicate so the decoder's filtering shows, and the two blockers come from different teams and
// have different state types.
const json kFullIssue = {
    {"issue",
     {{"id", "issue-9"},
      {"identifier", "VEL-12"},
      {"title", "Add export"},
      {"url", "https://linear.app/acme/issue/VEL-12"},
      {"description", "## Why\nbecause"},
      {"state", {{"name", "In Progress"}, {"type", "started"}}},
      {"team", {{"id", "team-1"}, {"key", "VEL"}}},
      {"project", {{"id", "proj-3"}}},
      {"labels", {{"nodes", {{{"name", "needs-input"}}, {{"name", "qa-passed"}}}}}},
      {"inverseRelations",
       {{"nodes",
         {{{"type", "blocks"}, {"issue", {{"identifier", "VEL-10"}, {"state", {{"type", "completed"}}}}}},
          {{"type", "related"}, {"issue", {{"identifier", "VEL-4"}, {"state", {{"type", "started"}}}}}},
          {{"type", "duplicate"}, {"issue", {{"identifier", "VEL-5"}, {"state", {{"type", "started"}}}}}},
          {{"type", "blocks"}, {"issue", {{"identifier", "OPS-3"}, {"state", {{"type", "started"}}}}}}}}}}}}};

TEST_F(LinearTest, IssueSendsTheQueryAndFillsTheRecord) {
  answerData(kIssueQuery, kFullIssue);
  auto issue = client->Issue(ctx, "VEL-12");
  ASSERT_TRUE(issue) << issue.error().message();

  auto s = sent();
  ASSERT_EQ(s.size(), 1u);
  // Tabs and newlines are part of the text and must match exactly, since the fixture routes on it.
  // Any edit to the client's issue query has to be mirrored here.
  EXPECT_EQ(s[0].query,
            "query($id: String!) { issue(id: $id) {\n\t\tid identifier title url description\n"
            "\t\tstate { name type } team { id key } project { id }\n\t\tlabels { nodes { name } }\n"
            "\t\tinverseRelations { nodes { type issue { identifier state { type } } } }\n\t} }");
  EXPECT_EQ(s[0].variables, (json{{"id", "VEL-12"}}));

  EXPECT_EQ(issue->State, "In Progress");
  // Labels keep the order of the answer, and Has looks them up by exact name.
  EXPECT_EQ(issue->Labels, (std::vector<std::string>{"needs-input", "qa-passed"}));
  EXPECT_TRUE(issue->Has("qa-passed"));
  EXPECT_EQ(issue->Description, "## Why\nbecause");
  EXPECT_EQ(issue->ID, "issue-9");
  EXPECT_EQ(issue->Identifier, "VEL-12");
  EXPECT_EQ(issue->Title, "Add export");
  EXPECT_EQ(issue->URL, "https://linear.app/acme/issue/VEL-12");
  EXPECT_EQ(issue->TeamID, "team-1");
  EXPECT_EQ(issue->TeamKey, "VEL");
  EXPECT_EQ(issue->ProjectID, "proj-3");
  ASSERT_EQ(issue->BlockedBy.size(), 2u);  // "related" and "duplicate" add no blocker
  // Blockers keep the answer's order and carry their state type unchanged. A completed blocker is
  // still listed, and OPS-3 from another team is kept.
  EXPECT_EQ(issue->BlockedBy[0].Identifier, "VEL-10");
  EXPECT_EQ(issue->BlockedBy[0].StateType, "completed");
  EXPECT_EQ(issue->BlockedBy[1].Identifier, "OPS-3");
  EXPECT_EQ(issue->BlockedBy[1].StateType, "started");
}

TEST_F(LinearTest, IssueWithoutProjectOrDescriptionHasEmptyFields) {
  // Null project and description must decode to empty strings rather than fail, and an empty
  // relations list gives no blockers.
  json data = kFullIssue;
  data["issue"]["project"] = nullptr;
  data["issue"]["description"] = nullptr;
  data["issue"]["inverseRelations"] = {{"nodes", json::array()}};
  answerData(kIssueQuery, data);
  auto issue = client->Issue(ctx, "VEL-12");
  ASSERT_TRUE(issue) << issue.error().message();
  EXPECT_EQ(issue->ProjectID, "");
  EXPECT_EQ(issue->Description, "");
  EXPECT_TRUE(issue->BlockedBy.empty());
}

TEST_F(LinearTest, IssueThatLinearDoesNotReturnIsAnError) {
  // A null issue and, below, a null data both give the same not-found error, quoting the
  // identifier that was asked for.
  answerData(kIssueQuery, {{"issue", nullptr}});
  auto issue = client->Issue(ctx, "VEL-404");
  ASSERT_FALSE(issue);
  EXPECT_EQ(issue.error().message(), "linear: issue \"VEL-404\" not found");

  // Scripting the same operation text again replaces the earlier answer.
  answer(kIssueQuery, [](const json&) { return Reply{.body = R"({"data":null})"}; });
  auto empty = client->Issue(ctx, "VEL-405");
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().message(), "linear: issue \"VEL-405\" not found");
}

// Two states share the exact name "In Progress" and one differs only in case. SetState must skip
// the lower-case one and take s-prog, the first exact match, over s-prog-2.
const json kStates = {{"workflowStates",
                       {{"nodes",
                         {{{"id", "s-prog-lower"}, {"name", "In progress"}},
                          {{"id", "s-prog"}, {"name", "In Progress"}},
                          {{"id", "s-prog-2"}, {"name", "In Progress"}},
                          {{"id", "s-done"}, {"name", "Done"}}}}}}};

TEST_F(LinearTest, SetStateUsesTheFirstExactlyNamedState) {
  answerData(kWorkflowStatesQuery, kStates);
  answerData(kIssueUpdateState, {{"issueUpdate", {{"success", true}}}});
  Issue issue = issueIn("Todo");
  ASSERT_TRUE(client->SetState(ctx, issue, "In Progress"));

  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  // The states lookup is filtered by the issue's TeamID, team-1 from issueIn, not by its team key.
  EXPECT_EQ(s[0].query,
            "query($team: ID!) { workflowStates(filter: { team: { id: { eq: $team } } }) { nodes { id name } } }");
  EXPECT_EQ(s[0].variables, (json{{"team", "team-1"}}));
  EXPECT_EQ(s[1].query,
            "mutation($id: String!, $state: String!) { issueUpdate(id: $id, input: { stateId: $state }) { success } }");
  EXPECT_EQ(s[1].variables, (json{{"id", "issue-1"}, {"state", "s-prog"}}));
  EXPECT_EQ(issue.State, "Todo");  // the record is not updated
}

TEST_F(LinearTest, SetStateToTheCurrentStateSendsNothing) {
  // When the record's State already equals the target, SetState succeeds without any lookup or
  // mutation.
  ASSERT_TRUE(client->SetState(ctx, issueIn("In Progress"), "In Progress"));
  EXPECT_TRUE(srv.requests().empty());
}

// Label candidates in lookup order: one owned by another team, one owned by the issue's team, and
// one with a null team, which is usable by every team.
const json kLabels = {{"issueLabels",
                       {{"nodes",
                         {{{"id", "l-other-team"}, {"team", {{"id", "team-2"}}}},
                          {{"id", "l-own"}, {"team", {{"id", "team-1"}}}},
                          {{"id", "l-workspace"}, {"team", nullptr}}}}}}};

TEST_F(LinearTest, AddLabelPassesOverOtherTeamsLabelsAndTakesTheFirstUsable) {
  answerData(kLabelsByName, kLabels);
  answerData(kIssueAddLabel, {{"issueAddLabel", {{"success", true}}}});
  // team-2's label is passed over, and l-own is taken because it comes before the workspace label.
  // The first usable candidate wins, not a particular kind.
  ASSERT_TRUE(client->AddLabel(ctx, issueIn("In Review"), "qa-passed"));
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[0].query,
            "query($name: String!) { issueLabels(filter: { name: { eq: $name } }) { nodes { id team { id } } } }");
  EXPECT_EQ(s[0].variables, (json{{"name", "qa-passed"}}));
  EXPECT_EQ(s[1].query,
            "mutation($id: String!, $label: String!) { issueAddLabel(id: $id, labelId: $label) { success } }");
  EXPECT_EQ(s[1].variables, (json{{"id", "issue-1"}, {"label", "l-own"}}));
}

TEST_F(LinearTest, AWorkspaceLabelServesEveryTeam) {
  // With the workspace label listed first, it is chosen over the team's own label, because order
  // decides among usable labels.
  answerData(kLabelsByName, {{"issueLabels",
                              {{"nodes",
                                {{{"id", "l-workspace"}, {"team", nullptr}},
                                 {{"id", "l-own"}, {"team", {{"id", "team-1"}}}}}}}}});
  answerData(kIssueRemoveLabel, {{"issueRemoveLabel", {{"success", true}}}});
  ASSERT_TRUE(client->RemoveLabel(ctx, issueIn("In Review", {"conflicts"}), "conflicts"));
  auto s = sent();
  ASSERT_EQ(s.size(), 2u);
  EXPECT_EQ(s[1].query,
            "mutation($id: String!, $label: String!) { issueRemoveLabel(id: $id, labelId: $label) { success } }");
  EXPECT_EQ(s[1].variables, (json{{"id", "issue-1"}, {"label", "l-workspace"}}));
}

TEST_F(LinearTest, LabelsAlreadyRightSendNothing) {
  // Adding a label the record already has and removing one it lacks both succeed with no request,
  // judged from the record's Labels alone.
  ASSERT_TRUE(client->AddLabel(ctx, issueIn("In Review", {"qa-passed"}), "qa-passed"));
  ASSERT_TRUE(client->RemoveLabel(ctx, issueIn("In Review", {"qa-passed"}), "conflicts"));
  EXPECT_TRUE(srv.requests().empty());
}

TEST_F(LinearTest, RemovingALabelTheTeamLacksFailsWithoutRepair) {
  // The only candidate belongs to team-2, so for the issue's team-1 the label counts as missing.
  answerData(kLabelsByName, {{"issueLabels", {{"nodes", {{{"id", "l-x"}, {"team", {{"id", "team-2"}}}}}}}}});
  auto r = client->RemoveLabel(ctx, issueIn("In Review", {"needs-input"}), "needs-input");
  ASSERT_FALSE(r);
  EXPECT_TRUE(is(r.error(), errMissing));
  EXPECT_EQ(r.error().message(),
            "label \"needs-input\" does not exist in the team; `kep check --fix` asks the relay to create it");
  // Removal fails with errMissing but never posts to the setup endpoint, whereas a missing state
  // or an added label does.
  EXPECT_EQ(srv.count("POST", "/v1/linear/setup"), 0u);
}

TEST_F(LinearTest, ActivityCarriesEphemeralOnlyWhenAsked) {
  answerData(kAgentActivityCreate, {{"agentActivityCreate", {{"success", true}}}});
  // ephemeral is sent only when true. With false the key is left out of the input, not sent as
  // false.
  ASSERT_TRUE(client->Activity(ctx, "sess-1", "thought", "Reading the plan", true));
  ASSERT_TRUE(client->Activity(ctx, "sess-1", "response", "Done", false));
  // Action posts the same mutation, with content of type action carrying the action and its
  // parameter, and no ephemeral key.
  ASSERT_TRUE(client->Action(ctx, "sess-1", "Ran", "npm test"));
  auto s = sent();
  ASSERT_EQ(s.size(), 3u);
  for (const auto& one : s) {
    EXPECT_EQ(one.query,
              "mutation($input: AgentActivityCreateInput!) { agentActivityCreate(input: $input) { success } }");
  }
  EXPECT_EQ(s[0].variables,
            (json{{"input",
                   {{"agentSessionId", "sess-1"},
                    {"content", {{"type", "thought"}, {"body", "Reading the plan"}}},
                    {"ephemeral", true}}}}));
  EXPECT_EQ(s[1].variables,
            (json{{"input", {{"agentSessionId", "sess-1"}, {"content", {{"type", "response"}, {"body", "Done"}}}}}}));
  EXPECT_EQ(s[2].variables,
            (json{{"input",
                   {{"agentSessionId", "sess-1"},
                    {"content", {{"type", "action"}, {"action", "Ran"}, {"parameter", "npm test"}}}}}}));
}

TEST_F(LinearTest, OperationsForOtherPartsDecodeTheirAnswers) {
  // The project operation runs through plain Query and is decoded with decodeProject, the route
  // for operations the client has no method for.
  answerData(kProjectQuery, {{"project", {{"id", "p1"}, {"name", "Billing"}, {"url", "https://l/p1"}}}});
  json data;
  ASSERT_TRUE(client->Query(ctx, kProjectQuery, json{{"id", "p1"}}, &data));
  auto project = decodeProject(data);
  ASSERT_TRUE(project) << project.error().message();
  EXPECT_EQ(project->ID, "p1");
  EXPECT_EQ(project->Name, "Billing");
  EXPECT_EQ(project->URL, "https://l/p1");
}

}  // namespace
}  // namespace kep::linear::testing
