#pragma once

// Every GraphQL document the relay itself sends to Linear, in one place, so that a stand-in of
// Linear (tests, kep-sandbox) can answer exactly these operations. Each one is valid for
// Linear's published schema. Machines' own documents pass through /v1/linear/graphql unread.
//
// Variables are named in each comment; answers are read tolerantly (a missing member reads as
// empty), so a stand-in need only return the members asked for.

namespace kep::relayd::linear::queries {

// Who a token belongs to, with its workspace: after a person's sign-in (the person) and after
// the app's install (the app's own user). No variables.
inline constexpr const char* kViewer = "query { viewer { id name email url organization { id name urlKey } } }";

// The relay's own word in an agent session, when no machine can take a delegation at once.
// Variables: input = {agentSessionId, content: {type: "thought" | "error", body}}.
inline constexpr const char* kActivityCreate =
    "mutation($input: AgentActivityCreateInput!) { agentActivityCreate(input: $input) { success } }";

// Links an agent session to its job's page on the relay's dashboard (replacing its links).
// Variables: id (the session), input = {externalUrls: [{label, url}]}.
inline constexpr const char* kSessionLinks =
    "mutation($id: String!, $input: AgentSessionUpdateInput!) { agentSessionUpdate(id: $id, input: $input) { success } }";

// An issue as routing needs it: its identifier, team and labels (a `repo/<alias>` label
// chooses the repository). Used for delegations, dispatches, and comments whose payload does
// not name the issue's identifier. Variables: id (an issue id or identifier such as VEL-12).
inline constexpr const char* kIssueForRouting =
    "query($id: String!) { issue(id: $id) { id identifier team { id key } labels { nodes { name } } } }";

// A project whose status changed: its status's name and the keys of its teams.
// Variables: id (the project id).
inline constexpr const char* kProjectForPlanning =
    "query($id: String!) { project(id: $id) { id name status { name } teams { nodes { key } } } }";

// The app's recent agent sessions, newest first, a page at a time, for the reconciliation
// that catches delegations whose webhook never arrived. Variables: after (a page cursor, or
// null for the first page).
inline constexpr const char* kAgentSessions =
    "query($after: String) { agentSessions(first: 50, after: $after) { nodes { id status createdAt appUser { id } "
    "issue { id identifier team { id key } labels { nodes { name } } } } pageInfo { hasNextPage endCursor } } }";

// A team's workflow states, for the team set-up machines ask for. Variables: id (the team id).
inline constexpr const char* kTeamStates =
    "query($id: String!) { team(id: $id) { id key states(first: 100) { nodes { id name type position } } } }";

// A missing workflow state. Variables: input = {teamId, name, type, color, position (when
// it can be placed between its neighbours)}.
inline constexpr const char* kStateCreate =
    "mutation($input: WorkflowStateCreateInput!) { workflowStateCreate(input: $input) { success workflowState { id name "
    "type position } } }";

// Labels of a name, in the workspace and in every team. Variables: name.
inline constexpr const char* kLabelsNamed =
    "query($name: String!) { issueLabels(filter: { name: { eq: $name } }) { nodes { id team { id } } } }";

// A missing label: a workspace label, or when that is refused, one of the team.
// Variables: input = {name, color, description[, teamId]}.
inline constexpr const char* kLabelCreate =
    "mutation($input: IssueLabelCreateInput!) { issueLabelCreate(input: $input) { success } }";

// Not GraphQL, for completeness of what the relay sends to Linear's API host:
// POST <api>/oauth/token, form-encoded: grant_type=authorization_code (code, redirect_uri,
// client_id, client_secret, code_verifier) after a sign-in or install, and
// grant_type=refresh_token (refresh_token, client_id, client_secret) to keep the app's token
// fresh. The tool server (KEP_RELAY_LINEAR_MCP_URL) only sees machines' own requests, passed
// through with the app's token.

}  // namespace kep::relayd::linear::queries
