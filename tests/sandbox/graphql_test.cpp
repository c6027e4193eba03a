// Every GraphQL operation kep, its set-up and the sandbox agent send, in Linear's envelope.

#include "sandbox/server/agent_ops.h"
#include "sandbox_fixture.h"

namespace kep::sandbox::testing {
namespace {

// The texts exactly as the clients send them.
const std::string kIssue =
    "query($id: String!) { issue(id: $id) {\n\t\tid identifier title url description\n\t\tstate { name type } team { "
    "id key } project { id }\n\t\tlabels { nodes { name } }\n\t\tinverseRelations { nodes { type issue { identifier "
    "state { type } } } }\n\t} }";
// Filters on the team id. The node ids it returns are what kSetState takes as $state.
const std::string kStates =
    "query($team: ID!) { workflowStates(filter: { team: { id: { eq: $team } } }) { nodes { id name } } }";
// Moves an issue by state id. An unknown id gives an error containing Invalid input.
const std::string kSetState =
    "mutation($id: String!, $state: String!) { issueUpdate(id: $id, input: { stateId: $state }) { success } }";
// Finds labels by exact name. A node's team is null for a label with no team and holds the team's
// id otherwise.
const std::string kLabels =
    "query($name: String!) { issueLabels(filter: { name: { eq: $name } }) { nodes { id team { id } } } }";
// Both label mutations take the label's id, found through kLabels, not its name.
const std::string kAddLabel =
    "mutation($id: String!, $label: String!) { issueAddLabel(id: $id, labelId: $label) { success } }";
const std::string kRemoveLabel =
    "mutation($id: String!, $label: String!) { issueRemoveLabel(id: $id, labelId: $label) { success } }";
// The content's type selects the activity kind, and ephemeral is optional.
const std::string kActivity =
    "mutation($input: AgentActivityCreateInput!) { agentActivityCreate(input: $input) { success } }";
// Looks teams up by key. An unknown key gives an empty nodes list, not an error.
const std::string kTeamByKey =
    "query($key: String!) { teams(filter: { key: { eq: $key } }) { nodes { id states { nodes { name } } } } }";
// $issue is given the issue's internal id in these tests.
const std::string kComment =
    "mutation($issue: String!, $body: String!) { commentCreate(input: { issueId: $issue, body: $body }) { success } }";
const std::string kProject = "query($id: String!) { project(id: $id) { id name url } }";
// Reads a team by id with its states' type and position.
const std::string kTeam =
    "query($id: String!) { team(id: $id) { id key states(first: 100) { nodes { id name type position } } } }";
// Refused for a team created with canCreateStates false.
const std::string kStateCreate =
    "mutation($input: WorkflowStateCreateInput!) { workflowStateCreate(input: $input) { success workflowState { id "
    "name type position } } }";
const std::string kLabelCreate =
    "mutation($input: IssueLabelCreateInput!) { issueLabelCreate(input: $input) { success } }";
// Lists teams and takes no variables.
const std::string kTeams = "query { teams(first: 50) { nodes { id key name } } }";
// teamId and title are always sent. stateId, labelIds and projectId are optional.
const std::string kIssueCreate =
    "mutation($input: IssueCreateInput!) { issueCreate(input: $input) { issue { identifier url } } }";

class GraphQLTest : public SandboxTest {
 protected:
  void SetUp() override {
    SandboxTest::SetUp();
    // The team's id is kept to fill $team and teamId variables and to compare against replies.
    team_id_ = control("/sandbox/teams", {{"key", "VEL"}, {"name", "Velocity"}})["id"];
    // The repository VEL-2's label names, with a machine of it: a delegation is routed there.
    control("/sandbox/repos", {{"repo", "acme/app"}, {"alias", "app"}, {"teams", {"VEL"}}});
    token_ = control("/sandbox/tokens", {{"machine", "devbox:app"}, {"repo", "acme/app"}})["token"];
    project_id_ = control("/sandbox/projects", {{"name", "Checkout"}})["id"];
    // Created first so it gets the number 1. Being Done gives it the completed type that VEL-2's
    // inverse relation reports.
    control("/sandbox/issues", {{"title", "Blocker"}, {"state", "Done"}});                      // VEL-1
    // blockedBy names VEL-1 by identifier, so VEL-1 must already exist.
    control("/sandbox/issues", {{"title", "Login"}, {"description", "Do it"}, {"state", "Todo"},
                                {"labels", {"repo/app"}}, {"project", project_id_}, {"blockedBy", {"VEL-1"}}});  // VEL-2
  }

  // The `data` of a successful operation.
  json data(const std::string& query, const json& variables = json::object()) {
    // Uses EXPECT rather than ASSERT, so a failed operation is reported and the test still goes on
    // with whatever data came back.
    Reply r = graphql(token_, query, variables);
    EXPECT_EQ(r.status, 200) << r.body.dump();
    EXPECT_FALSE(r.body.contains("errors")) << r.body.dump();
    return r.body["data"];
  }
  // The first error message of a failed operation.
  std::string error(const std::string& query, const json& variables = json::object()) {
    Reply r = graphql(token_, query, variables);
    // A failing operation answers with data null next to an errors array.
    EXPECT_TRUE(r.body["data"].is_null()) << r.body.dump();
    // Returns an empty string when there is no error message, so the caller's check fails on the
    // message instead of indexing a missing array.
    if (!r.body["errors"].is_array() || r.body["errors"].empty()) return "";
    return r.body["errors"][0]["message"];
  }
  // id may be the identifier or the internal id.
  json issue(const std::string& id) { return data(kIssue, {{"id", id}})["issue"]; }
  std::string labelId(const std::string& name) {
    // Takes the first node, so the name must exist.
    return data(kLabels, {{"name", name}})["issueLabels"]["nodes"][0]["id"];
  }

  std::string token_, team_id_, project_id_;
};

// VEL-2 was built with every field the kIssue query reads, and each one is compared here.
TEST_F(GraphQLTest, IssueReadHasEveryFieldKepReads) {
  json i = issue("VEL-2");
  EXPECT_EQ(i["identifier"], "VEL-2");
  EXPECT_EQ(i["title"], "Login");
  EXPECT_EQ(i["description"], "Do it");
  EXPECT_EQ(i["state"], json({{"name", "Todo"}, {"type", "unstarted"}}));
  EXPECT_EQ(i["team"], json({{"id", team_id_}, {"key", "VEL"}}));
  EXPECT_EQ(i["project"], json({{"id", project_id_}}));
  EXPECT_EQ(i["labels"]["nodes"], json::array({{{"name", "repo/app"}}}));
  // VEL-2's blocker shows on the inverse side as a blocks relation. It carries VEL-1's state type,
  // completed, because VEL-1 is Done.
  EXPECT_EQ(i["inverseRelations"]["nodes"],
            json::array({{{"type", "blocks"}, {"issue", {{"identifier", "VEL-1"}, {"state", {{"type", "completed"}}}}}}}));
  EXPECT_NE(i["url"].get<std::string>().find("/VEL-2"), std::string::npos);
  // By id as well as by identifier; no description and no project read as null.
  json blocker = issue(issue("VEL-1")["id"]);
  EXPECT_EQ(blocker["identifier"], "VEL-1");
  EXPECT_TRUE(blocker["description"].is_null());
  EXPECT_TRUE(blocker["project"].is_null());
  // An unknown identifier gives a GraphQL error, not an empty issue.
  EXPECT_EQ(error(kIssue, {{"id", "VEL-99"}}), "Entity not found: Issue");
}

TEST_F(GraphQLTest, StatesAreListedAndAnIssueMovesBetweenThem) {
  json nodes = data(kStates, {{"team", team_id_}})["workflowStates"]["nodes"];
  // A new team starts with seven workflow states, In PR among them.
  ASSERT_EQ(nodes.size(), 7u);
  std::string in_pr;
  for (const auto& n : nodes) {
    if (n["name"] == "In PR") in_pr = n["id"];
  }
  ASSERT_FALSE(in_pr.empty());
  const std::string id = issue("VEL-2")["id"];
  // The mutation answers only success, and the new state shows on the next read.
  EXPECT_EQ(data(kSetState, {{"id", id}, {"state", in_pr}}), json({{"issueUpdate", {{"success", true}}}}));
  EXPECT_EQ(issue("VEL-2")["state"]["name"], "In PR");
  EXPECT_NE(error(kSetState, {{"id", id}, {"state", "no-such-state"}}).find("Invalid input"), std::string::npos);
}

// A label scoped to another team is made so the test can check that the filter reports its team
// and that it can't go on a VEL issue.
TEST_F(GraphQLTest, LabelsAreFoundByNameAndAddedAndRemoved) {
  const std::string other_team = control("/sandbox/teams", {{"key", "OPS"}})["id"];
  data(kLabelCreate, {{"input", {{"name", "team-only"}, {"color", "#000"}, {"teamId", other_team}}}});
  json nodes = data(kLabels, {{"name", "team-only"}})["issueLabels"]["nodes"];
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["team"], json({{"id", other_team}}));
  // qa-passed is found without being created in this test, and it has no team.
  EXPECT_TRUE(data(kLabels, {{"name", "qa-passed"}})["issueLabels"]["nodes"][0]["team"].is_null());

  const std::string id = issue("VEL-2")["id"];
  EXPECT_EQ(data(kAddLabel, {{"id", id}, {"label", labelId("qa-passed")}}),
            json({{"issueAddLabel", {{"success", true}}}}));
  // Added labels go after those already on the issue.
  EXPECT_EQ(issue("VEL-2")["labels"]["nodes"], json::array({{{"name", "repo/app"}}, {{"name", "qa-passed"}}}));
  EXPECT_EQ(data(kRemoveLabel, {{"id", id}, {"label", labelId("repo/app")}}),
            json({{"issueRemoveLabel", {{"success", true}}}}));
  EXPECT_EQ(issue("VEL-2")["labels"]["nodes"], json::array({{{"name", "qa-passed"}}}));
  // Another team's label doesn't go on this team's issue.
  EXPECT_NE(error(kAddLabel, {{"id", id}, {"label", nodes[0]["id"]}}).find("another team"), std::string::npos);
  // Creating a label with the name of an existing one is refused.
  EXPECT_EQ(error(kLabelCreate, {{"input", {{"name", "qa-passed"}, {"color", "#000"}}}}),
            "duplicate label name: qa-passed");
}

TEST_F(GraphQLTest, ActivitiesGoToTheAgentSession) {
  // Delegating VEL-2 opens a session, and the activities are filed against its id.
  const std::string session = control("/sandbox/issues/VEL-2/delegate")["agentSessionId"];
  data(kActivity, {{"input", {{"agentSessionId", session}, {"content", {{"type", "thought"}, {"body", "Reading"}}},
                              {"ephemeral", true}}}});
  data(kActivity, {{"input", {{"agentSessionId", session},
                              {"content", {{"type", "action"}, {"action", "Ran"}, {"parameter", "make test"}}}}}});
  json detail = controlGet("/sandbox/issues/VEL-2");
  json activities = detail["sessions"][0]["activities"];
  ASSERT_EQ(activities.size(), 2u);
  EXPECT_EQ(activities[0]["content"]["body"], "Reading");
  // ephemeral is kept as sent, and an activity sent without it reads false.
  EXPECT_EQ(activities[0]["ephemeral"], true);
  EXPECT_EQ(activities[1]["content"]["parameter"], "make test");
  EXPECT_EQ(activities[1]["ephemeral"], false);

  // An unknown session id and an unknown content type are both errors.
  EXPECT_EQ(error(kActivity, {{"input", {{"agentSessionId", "nope"}, {"content", {{"type", "thought"}, {"body", "x"}}}}}}),
            "Entity not found: AgentSession");
  EXPECT_NE(error(kActivity, {{"input", {{"agentSessionId", session}, {"content", {{"type", "shout"}, {"body", "x"}}}}}})
                .find("unknown activity type"),
            std::string::npos);
}

TEST_F(GraphQLTest, TeamsAreFoundByKeyByIdAndListed) {
  json by_key = data(kTeamByKey, {{"key", "VEL"}})["teams"]["nodes"];
  ASSERT_EQ(by_key.size(), 1u);
  EXPECT_EQ(by_key[0]["id"], team_id_);
  // Backlog is the first state listed for a team that has only the default states.
  EXPECT_EQ(by_key[0]["states"]["nodes"][0], json({{"name", "Backlog"}}));
  EXPECT_EQ(data(kTeamByKey, {{"key", "NOPE"}})["teams"]["nodes"], json::array());

  json team = data(kTeam, {{"id", team_id_}})["team"];
  EXPECT_EQ(team["key"], "VEL");
  // Index 2 of the default states is In Progress, of type started.
  EXPECT_EQ(team["states"]["nodes"][2]["name"], "In Progress");
  EXPECT_EQ(team["states"]["nodes"][2]["type"], "started");
  EXPECT_TRUE(team["states"]["nodes"][2]["position"].is_number());
  EXPECT_EQ(error(kTeam, {{"id", "nope"}}), "Entity not found: Team");

  // Only VEL exists in this fixture, so the list holds one team with its name.
  EXPECT_EQ(data(kTeams)["teams"]["nodes"], json::array({{{"id", team_id_}, {"key", "VEL"}, {"name", "Velocity"}}}));
}

TEST_F(GraphQLTest, WorkflowStatesAreCreatedWhereAllowed) {
  // With position 0.5, Triage is listed before Backlog, as the read below shows.
  json made = data(kStateCreate, {{"input", {{"teamId", team_id_}, {"name", "Triage"}, {"type", "triage"},
                                             {"color", "#fff"}, {"position", 0.5}}}})["workflowStateCreate"];
  EXPECT_EQ(made["success"], true);
  EXPECT_EQ(made["workflowState"]["name"], "Triage");
  EXPECT_EQ(made["workflowState"]["position"], 0.5);
  EXPECT_EQ(data(kTeamByKey, {{"key", "VEL"}})["teams"]["nodes"][0]["states"]["nodes"][0]["name"], "Triage");

  // canCreateStates false is set through the control side when the team is made.
  const std::string locked = control("/sandbox/teams", {{"key", "OPS"}, {"canCreateStates", false}})["id"];
  EXPECT_NE(error(kStateCreate, {{"input", {{"teamId", locked}, {"name", "X"}, {"type", "started"}}}})
                .find("isn't allowed"),
            std::string::npos);
}

TEST_F(GraphQLTest, CommentsProjectsAndNewIssues) {
  // commentCreate is given the internal id here, while the agent operation below uses the
  // identifier.
  EXPECT_EQ(data(kComment, {{"issue", issue("VEL-2")["id"]}, {"body", "Ready"}}),
            json({{"commentCreate", {{"success", true}}}}));
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-2")["comments"][0]["body"], "Ready");

  json project = data(kProject, {{"id", project_id_}})["project"];
  EXPECT_EQ(project["name"], "Checkout");
  // The project URL contains the project's id.
  EXPECT_NE(project["url"].get<std::string>().find(project_id_), std::string::npos);

  json created = data(kIssueCreate, {{"input", {{"teamId", team_id_}, {"title", "Skeleton"}, {"description", "d"}}}});
  // Two issues already exist, so the new one is VEL-3. With no stateId it starts in Backlog.
  EXPECT_EQ(created["issueCreate"]["issue"]["identifier"], "VEL-3");
  EXPECT_EQ(issue("VEL-3")["state"]["name"], "Backlog");

  // Optional members a slice-creating agent may send: state, labels, project.
  std::string todo;
  const json states = data(kStates, {{"team", team_id_}});
  for (const auto& n : states["workflowStates"]["nodes"]) {
    if (n["name"] == "Todo") todo = n["id"];
  }
  data(kIssueCreate, {{"input", {{"teamId", team_id_}, {"title", "Slice"}, {"stateId", todo},
                                 {"labelIds", {labelId("repo/app")}}, {"projectId", project_id_}}}});
  json slice = issue("VEL-4");
  EXPECT_EQ(slice["state"]["name"], "Todo");
  EXPECT_EQ(slice["labels"]["nodes"], json::array({{{"name", "repo/app"}}}));
  EXPECT_EQ(slice["project"]["id"], project_id_);
  // An unknown label id is refused, and so is an unknown team.
  EXPECT_NE(error(kIssueCreate, {{"input", {{"teamId", team_id_}, {"title", "x"}, {"labelIds", {"nope"}}}}})
                .find("no label"),
            std::string::npos);
  EXPECT_EQ(error(kIssueCreate, {{"input", {{"teamId", "nope"}, {"title", "x"}}}}), "Entity not found: Team");
}

TEST_F(GraphQLTest, TheAgentOperationsWork) {
  // The operation texts from agent_ops.h must be accepted too. Here the id passed is the
  // identifier VEL-2.
  EXPECT_EQ(data(ops::kUpdateDescription, {{"id", "VEL-2"}, {"description", "## Plan\nnew"}}),
            json({{"issueUpdate", {{"success", true}}}}));
  EXPECT_EQ(issue("VEL-2")["description"], "## Plan\nnew");
  data(ops::kCreateComment, {{"issue", "VEL-2"}, {"body", "QA passed"}});
  EXPECT_EQ(controlGet("/sandbox/issues/VEL-2")["comments"][0]["body"], "QA passed");
}

TEST_F(GraphQLTest, LayoutOfTheTextDoesNotMatter) {
  // Different line breaks and indentation, no spaces inside braces and a comma between fields
  // still match the same states query.
  const std::string reflowed = "query($team: ID!)\n{\n  workflowStates(filter: {team: {id: {eq: $team}}}) {\n"
                               "    nodes { id, name }\n  }\n}";
  EXPECT_EQ(data(reflowed, {{"team", team_id_}})["workflowStates"]["nodes"].size(), 7u);
}

TEST_F(GraphQLTest, UnknownOperationsAndMissingVariablesAreErrors) {
  // An operation outside the known set gets a 400 with data null.
  Reply unknown = graphql(token_, "query Viewer { viewer { id name } }");
  EXPECT_EQ(unknown.status, 400);
  EXPECT_TRUE(unknown.body["data"].is_null());
  const std::string message = unknown.body["errors"][0]["message"];
  // rfind with position 0 checks that the message starts with the prefix. The rest of the message
  // is not fixed by this test.
  EXPECT_EQ(message.rfind("unknown operation: query Viewer", 0), 0u) << message;
  // A mutation with no operation name is reported by its field name.
  EXPECT_EQ(error("mutation { issueDelete(id: \"x\") { success } }").rfind("unknown operation: mutation issueDelete", 0),
            0u);

  Reply missing = graphql(token_, kIssue, json::object());
  EXPECT_EQ(missing.status, 400);
  // A required variable left out gives a message naming the variable and its declared type.
  EXPECT_EQ(missing.body["errors"][0]["message"], "Variable \"$id\" of required type \"String!\" was not provided.");

  // A body that isn't JSON still gets a 400 with an errors array.
  Reply not_json = reply(client().Post("/v1/linear/graphql", auth(token_), "<html>", "application/json"));
  EXPECT_EQ(not_json.status, 400);
  EXPECT_TRUE(not_json.body["errors"].is_array());
}

}  // namespace
}  // namespace kep::sandbox::testing
