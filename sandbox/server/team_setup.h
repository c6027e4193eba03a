#pragma once

// The creation primitives Linear's GraphQL mutations share: workflow states and labels.

#include <optional>
#include <string>

#include "kep/base/error.h"
#include "sandbox/server/model.h"

namespace kep::sandbox::server {

// Adds a workflow state; without a position it goes after the team's last one.
Result<WorkflowState> createState(World& world, Team& team, const std::string& name, const std::string& type,
                                  const std::string& color, std::optional<double> position);

// Adds a label (a team label when team_id is set); a name already used in that scope fails.
Result<Label> createLabel(World& world, const std::string& name, const std::string& color,
                          const std::string& description, const std::string& team_id);

}  // namespace kep::sandbox::server
