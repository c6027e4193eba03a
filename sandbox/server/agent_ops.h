#pragma once

// GraphQL texts the sandbox's agent stand-in sends through /v1/linear/graphql
// beyond the operations kep itself uses (reading an issue, moving its state,
// adding and removing labels). The sandbox recognises each of them by its text
// with white space collapsed, so callers send them exactly as written here.

namespace kep::sandbox::ops {

// Replaces an issue's description. Variables: `id` (issue id or identifier),
// `description` (the new text). Answer: { issueUpdate { success } }.
inline constexpr const char* kUpdateDescription =
    "mutation($id: String!, $description: String!) { issueUpdate(id: $id, input: { description: $description }) { "
    "success } }";

// Posts a comment on an issue. Variables: `issue` (issue id or identifier),
// `body`. Answer: { commentCreate { success } }. The same text kep uses for
// owner notifications.
inline constexpr const char* kCreateComment =
    "mutation($issue: String!, $body: String!) { commentCreate(input: { issueId: $issue, body: $body }) { success } }";

// Links an agent session to pages outside Linear (replacing its links). Variables: `id` (the
// session), `input` {externalUrls: [{label, url}]}. Answer: { agentSessionUpdate { success } }.
inline constexpr const char* kUpdateAgentSession =
    "mutation($id: String!, $input: AgentSessionUpdateInput!) { agentSessionUpdate(id: $id, input: $input) { "
    "success } }";

}  // namespace kep::sandbox::ops
