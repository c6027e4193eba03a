#include "sandbox/server/team_setup.h"

#include <algorithm>

#include "sandbox/server/ids.h"

namespace kep::sandbox::server {
Result<WorkflowState> createState(World& world, Team& team, const std::string& name, const std::string& type,
                                  const std::string& color, std::optional<double> position) {
  (void)world;
  if (!team.canCreateStates) return failf("the app isn't allowed to create workflow states in team {}", team.key);
  if (name.empty()) return failf("a workflow state needs a name");
  for (const auto& s : team.states) {
    if (s.name == name) return failf("team {} already has a workflow state named {}", team.key, name);
  }
  double pos = 0;
  if (position) {
    pos = *position;
  } else {
    for (const auto& s : team.states) pos = std::max(pos, s.position + 1);
  }
  team.states.push_back(WorkflowState{newUUID(), name, type.empty() ? "unstarted" : type, color, pos});
  std::stable_sort(team.states.begin(), team.states.end(),
                   [](const WorkflowState& a, const WorkflowState& b) { return a.position < b.position; });
  for (const auto& s : team.states) {
    if (s.name == name) return s;
  }
  return failf("creating workflow state {}", name);
}

Result<Label> createLabel(World& world, const std::string& name, const std::string& color,
                          const std::string& description, const std::string& team_id) {
  if (name.empty()) return failf("a label needs a name");
  if (!team_id.empty() && world.teamById(team_id) == nullptr) return failf("Entity not found: Team");
  for (const Label& l : world.labels) {
    if (l.name == name && l.teamId == team_id) return failf("duplicate label name: {}", name);
  }
  world.labels.push_back(Label{newUUID(), name, color, description, team_id});
  return world.labels.back();
}

}  // namespace kep::sandbox::server
