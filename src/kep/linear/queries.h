#pragma once

// The GraphQL operations sent to Linear through the relay's proxy, as Linear receives them.

namespace kep::linear {

inline constexpr const char* kIssueQuery =
    "query($id: String!) { issue(id: $id) {\n"
    "\t\tid identifier title url description\n"
    "\t\tstate { name type } team { id key } project { id }\n"
    "\t\tlabels { nodes { name } }\n"
    "\t\tinverseRelations { nodes { type issue { identifier state { type } } } }\n"
    "\t} }";

inline constexpr const char* kWorkflowStatesQuery =
    "query($team: ID!) { workflowStates(filter: { team: { id: { eq: $team } } }) { nodes { id name } } }";

inline constexpr const char* kIssueUpdateState =
    "mutation($id: String!, $state: String!) { issueUpdate(id: $id, input: { stateId: $state }) { success } }";

inline constexpr const char* kLabelsByName =
    "query($name: String!) { issueLabels(filter: { name: { eq: $name } }) { nodes { id team { id } } } }";

inline constexpr const char* kIssueAddLabel =
    "mutation($id: String!, $label: String!) { issueAddLabel(id: $id, labelId: $label) { success } }";

inline constexpr const char* kIssueRemoveLabel =
    "mutation($id: String!, $label: String!) { issueRemoveLabel(id: $id, labelId: $label) { success } }";

inline constexpr const char* kAgentActivityCreate =
    "mutation($input: AgentActivityCreateInput!) { agentActivityCreate(input: $input) { success } }";

inline constexpr const char* kTeamByKey =
    "query($key: String!) { teams(filter: { key: { eq: $key } }) { nodes { id states { nodes { name } } } } }";

// Sent through Query by the owner notifications and answers: variables `issue`, `body`.
inline constexpr const char* kCommentCreate =
    "mutation($issue: String!, $body: String!) { commentCreate(input: { issueId: $issue, body: $body }) { success } }";

// Sent through Query by project planning: variable `id`; the answer's `project` is a Project.
inline constexpr const char* kProjectQuery = "query($id: String!) { project(id: $id) { id name url } }";

}  // namespace kep::linear
