#pragma once

// The team set-up machines ask for (`kep init`, `kep check --fix`): the workflow states and
// labels kep's pipeline moves issues through, created in a team where they are missing, with
// the app's own token.

#include <functional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "kep/base/context.h"
#include "kep/base/error.h"
#include "kep/protocol/records.h"

namespace kep::relayd::service::setup {

// One GraphQL call: the answer's `data`, or the failure (the first of Linear's `errors`).
using GraphQL = std::function<Result<nlohmann::json>(const Context&, std::string_view query, const nlohmann::json& variables)>;

// Brings one team up to the states (placed between their neighbours) and labels, and reports
// what it created and what is still missing. Never fails as a whole: failures are reported.
protocol::TeamSetup team(const Context& ctx, const GraphQL& call, const std::string& team_id);

}  // namespace kep::relayd::service::setup
