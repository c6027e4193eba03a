#pragma once

// Bringing one Linear team up to the workflow states and labels the pipeline relies on, from
// this machine, through any GraphQL caller; and the one-line report both set-up paths print.

#include <functional>
#include <string>

#include <nlohmann/json.hpp>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/protocol/records.h"

namespace kep::teamsetup {

// A GraphQL caller: posts `text` with `variables`; GraphQL errors come back as errors; when
// `out` is given, the answer's `data` is stored there (a null `data` leaves it untouched).
using Query = std::function<Result<void>(const Context& ctx, const std::string& text,
                                         const nlohmann::json& variables, nlohmann::json* out)>;

// Creates the team's missing workflow states (placed between their neighbours) and, unless
// states_only, its missing labels. Never fails as a whole: every failure is in the record.
protocol::TeamSetup Prepare(const Context& ctx, const Query& query, const std::string& team_id,
                            bool states_only);

// "✓ VEL has every state and label kep needs (created state In PR)" and the like.
std::string Summary(const protocol::TeamSetup& setup);

// The GraphQL texts Prepare sends.
inline constexpr const char* kTeamQuery =
    "query($id: String!) { team(id: $id) { id key states(first: 100) { nodes { id name type position } } } }";
inline constexpr const char* kStateCreate =
    "mutation($input: WorkflowStateCreateInput!) { workflowStateCreate(input: $input) { success workflowState { "
    "id name type position } } }";
inline constexpr const char* kLabelLookup =
    "query($name: String!) { issueLabels(filter: { name: { eq: $name } }) { nodes { id team { id } } } }";
inline constexpr const char* kLabelCreate =
    "mutation($input: IssueLabelCreateInput!) { issueLabelCreate(input: $input) { success } }";

}  // namespace kep::teamsetup
