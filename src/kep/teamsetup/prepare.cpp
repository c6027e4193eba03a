#include "kep/teamsetup/teamsetup.h"

#include <map>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

#include "kep/base/json_read.h"
#include "kep/statemachine/tables.h"

namespace kep::teamsetup {

namespace {

using jsonread::Json;

// A workflow state of the team while Prepare works.
struct State {
  std::string ID;
  std::string Name;
  std::string Type;
  std::optional<double> Position;  // Linear's ordering key within the state type
};

using StateMap = std::map<std::string, State, std::less<>>;

constexpr const char* kNotCreated = "Linear didn't create it";

State decodeState(const Json& node) {
  return State{jsonread::text(node, "id"), jsonread::text(node, "name"), jsonread::text(node, "type"),
               jsonread::number(node, "position")};
}

// Where a new state goes so that it lands between its neighbours in the required order:
// the mean of the nearest existing neighbours, one past the earlier, one before the later,
// or none (Linear chooses) when no neighbour exists.
std::optional<double> positionFor(std::size_t index, const StateMap& states) {
  auto required = statemachine::States();
  auto known = [&](std::size_t i) -> std::optional<double> {
    auto it = states.find(required[i]);
    if (it == states.end()) return std::nullopt;
    return it->second.Position;
  };
  std::optional<double> before;
  for (std::size_t i = index; i-- > 0;) {
    if ((before = known(i))) break;
  }
  std::optional<double> after;
  for (std::size_t i = index + 1; i < required.size(); ++i) {
    if ((after = known(i))) break;
  }
  if (before && after) return (*before + *after) / 2;
  if (before) return *before + 1;
  if (after) return *after - 1;
  return std::nullopt;
}

// Reads the team; the team's key and its states in response order, or the failure.
struct TeamRead {
  std::string Key;
  std::vector<State> States;
};

Result<TeamRead> readTeam(const Context& ctx, const Query& query, const std::string& team_id) {
  Json data;
  if (auto r = query(ctx, kTeamQuery, Json{{"id", team_id}}, &data); !r) return fail(r.error());
  auto read = jsonread::decode([&]() -> std::optional<TeamRead> {
    const Json& team = jsonread::object(data, "team");
    if (team.is_null()) return std::nullopt;
    TeamRead r;
    r.Key = jsonread::text(team, "key");
    for (const Json& node : jsonread::list(jsonread::object(team, "states"), "nodes")) {
      r.States.push_back(decodeState(node));
    }
    return r;
  });
  if (!read) return fail(read.error());
  if (!*read) return failf("the kep app can't see team {}", team_id);
  return std::move(**read);
}

// Creates one workflow state; the state as Linear reports it (or as it was sent).
Result<State> createState(const Context& ctx, const Query& query, const std::string& team_id,
                          std::string_view name, const StateMap& states, std::size_t index) {
  auto spec = statemachine::StateSpecs(name);
  Json input = {{"teamId", team_id},
                {"name", name},
                {"type", spec ? spec->Type : std::string_view()},
                {"color", spec ? spec->Color : std::string_view()}};
  std::optional<double> position = positionFor(index, states);
  if (position) input["position"] = *position;
  Json data;
  if (auto r = query(ctx, kStateCreate, Json{{"input", input}}, &data); !r) return fail(r.error());
  auto created = jsonread::decode([&]() -> std::optional<State> {
    const Json& answer = jsonread::object(data, "workflowStateCreate");
    if (!jsonread::boolean(answer, "success").value_or(false)) return std::nullopt;
    const Json& returned = jsonread::object(answer, "workflowState");
    if (!returned.is_null()) return decodeState(returned);
    return State{"", std::string(name), spec ? std::string(spec->Type) : std::string(), position};
  });
  if (!created) return fail(created.error());
  if (!*created) return fail(Error(kNotCreated));
  return std::move(**created);
}

// Is a label of this name usable by the team (a workspace label or the team's own)?
Result<bool> labelPresent(const Context& ctx, const Query& query, const std::string& team_id,
                          std::string_view name) {
  Json data;
  if (auto r = query(ctx, kLabelLookup, Json{{"name", name}}, &data); !r) return fail(r.error());
  return jsonread::decode([&] {
    for (const Json& node : jsonread::list(jsonread::object(data, "issueLabels"), "nodes")) {
      const Json& team = jsonread::object(node, "team");
      if (team.is_null() || jsonread::text(team, "id") == team_id) return true;
    }
    return false;
  });
}

Result<void> createLabel(const Context& ctx, const Query& query, const Json& input) {
  Json data;
  if (auto r = query(ctx, kLabelCreate, Json{{"input", input}}, &data); !r) return fail(r.error());
  auto ok = jsonread::decode(
      [&] { return jsonread::boolean(jsonread::object(data, "issueLabelCreate"), "success").value_or(false); });
  if (!ok) return fail(ok.error());
  if (!*ok) return fail(Error(kNotCreated));
  return {};
}

// A workspace label first; when that is refused, a label of this team.
Result<void> addLabel(const Context& ctx, const Query& query, const std::string& team_id,
                      const statemachine::LabelSpec& spec) {
  Json input = {{"name", spec.Name}, {"color", spec.Color}, {"description", spec.Description}};
  auto workspace = createLabel(ctx, query, input);
  if (workspace) return {};
  input["teamId"] = team_id;
  auto team = createLabel(ctx, query, input);
  if (team) return {};
  return failf("{} (as a team label: {})", workspace.error(), team.error());
}

}  // namespace

protocol::TeamSetup Prepare(const Context& ctx, const Query& query, const std::string& team_id,
                            bool states_only) {
  protocol::TeamSetup out;
  out.TeamID = team_id;
  auto record_failure = [&](const std::string& item, const Error& err) {
    out.Missing.push_back(item);
    if (out.Error.empty()) out.Error = fmt::format("{}: {}", item, err);
  };

  auto team = readTeam(ctx, query, team_id);
  if (!team) {
    for (std::string_view name : statemachine::States()) out.Missing.push_back("state " + std::string(name));
    if (!states_only) {
      for (const auto& label : statemachine::Labels()) out.Missing.push_back("label " + std::string(label.Name));
    }
    out.Error = team.error().message();
    return out;
  }

  out.Team = team->Key;
  StateMap states;
  for (State& s : team->States) {
    out.States.push_back(s.Name);
    std::string key = s.Name;
    states.emplace(std::move(key), std::move(s));  // the first of two same-named states wins
  }

  auto required = statemachine::States();
  for (std::size_t i = 0; i < required.size(); ++i) {
    std::string name(required[i]);
    if (states.contains(name)) continue;
    std::string item = "state " + name;
    auto created = createState(ctx, query, team_id, name, states, i);
    if (!created) {
      record_failure(item, created.error());
      continue;
    }
    states.insert_or_assign(name, std::move(*created));
    out.Created.push_back(item);
  }

  if (states_only) return out;
  for (const auto& label : statemachine::Labels()) {
    std::string item = "label " + std::string(label.Name);
    auto present = labelPresent(ctx, query, team_id, label.Name);
    if (!present) {
      record_failure(item, present.error());
      continue;
    }
    if (*present) continue;
    if (auto added = addLabel(ctx, query, team_id, label); !added) {
      record_failure(item, added.error());
      continue;
    }
    out.Created.push_back(item);
  }
  return out;
}

}  // namespace kep::teamsetup
