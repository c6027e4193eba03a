#include "sandbox/server/team_setup.h"

#include <algorithm>

#include "kep/statemachine/tables.h"
#include "sandbox/server/ids.h"

namespace kep::sandbox::server {
namespace {

// Between the nearest required neighbours that exist, so new states keep the required order.
std::optional<double> positionFor(World& world, Team& team, std::size_t index) {
  const auto specs = statemachine::StateSpecs();
  std::optional<double> before, after;
  for (std::size_t i = index; i-- > 0;) {
    if (auto* s = world.stateByName(team, specs[i].Name)) {
      before = s->position;
      break;
    }
  }
  for (std::size_t i = index + 1; i < specs.size(); ++i) {
    if (auto* s = world.stateByName(team, specs[i].Name)) {
      after = s->position;
      break;
    }
  }
  if (before && after) return (*before + *after) / 2;
  if (before) return *before + 1;
  if (after) return *after - 1;
  return std::nullopt;
}

}  // namespace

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

json setupTeam(World& world, const std::string& team_id) {
  json out = {{"team", team_id}, {"teamId", team_id}, {"created", json::array()}, {"missing", json::array()}};
  Team* team = world.teamById(team_id);
  if (team == nullptr) {
    for (const auto& spec : statemachine::StateSpecs()) out["missing"].push_back("state " + std::string(spec.Name));
    for (const auto& spec : statemachine::Labels()) out["missing"].push_back("label " + std::string(spec.Name));
    out["error"] = "the kep app can't see team " + team_id;
    return out;
  }
  out["team"] = team->key;
  json states = json::array();
  for (const auto& s : team->states) states.push_back(s.name);
  if (!states.empty()) out["states"] = states;

  std::string first_error;
  const auto specs = statemachine::StateSpecs();
  for (std::size_t i = 0; i < specs.size(); ++i) {
    const std::string name(specs[i].Name);
    if (world.stateByName(*team, name) != nullptr) continue;
    auto made = createState(world, *team, name, std::string(specs[i].Spec.Type), std::string(specs[i].Spec.Color),
                            positionFor(world, *team, i));
    if (made) {
      out["created"].push_back("state " + name);
    } else {
      out["missing"].push_back("state " + name);
      if (first_error.empty()) first_error = "state " + name + ": " + made.error().message();
    }
  }
  for (const auto& spec : statemachine::Labels()) {
    const std::string name(spec.Name);
    const bool present = std::any_of(world.labels.begin(), world.labels.end(), [&](const Label& l) {
      return l.name == name && (l.teamId.empty() || l.teamId == team->id);
    });
    if (present) continue;
    auto made = createLabel(world, name, std::string(spec.Color), std::string(spec.Description), "");
    if (made) {
      out["created"].push_back("label " + name);
    } else {
      out["missing"].push_back("label " + name);
      if (first_error.empty()) first_error = "label " + name + ": " + made.error().message();
    }
  }
  if (!first_error.empty()) out["error"] = first_error;
  return out;
}

}  // namespace kep::sandbox::server
