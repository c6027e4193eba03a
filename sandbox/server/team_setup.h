#pragma once

// Bringing a team up to the workflow states and labels the pipeline needs, as the relay's
// Linear app would, and the creation primitives the GraphQL mutations share.

#include <optional>
#include <string>

#include "kep/base/error.h"
#include "sandbox/server/model.h"

namespace kep::sandbox::server {

// The relay's per-team report (teamId, team, created, missing, error, states).
json setupTeam(World& world, const std::string& team_id);

// Adds a workflow state; without a position it goes after the team's last one.
Result<WorkflowState> createState(World& world, Team& team, const std::string& name, const std::string& type,
                                  const std::string& color, std::optional<double> position);

// Adds a label (a team label when team_id is set); a name already used in that scope fails.
Result<Label> createLabel(World& world, const std::string& name, const std::string& color,
                          const std::string& description, const std::string& team_id);

}  // namespace kep::sandbox::server
