/*
 * Looks up teams by key and reports what the configured teams lack for the pipeline. Team runs the
 * team-by-key query and reads the first matching team's id and workflow state names. Check then
 * compares each team against the state machine's states and labels, one label lookup per label. No
 * failure stops the check: each one adds its message to the list and the next step runs.
 */
#include "kep/linear/client.h"

#include <algorithm>

#include "kep/base/text.h"
#include "kep/statemachine/tables.h"

namespace kep::linear {

using jsonread::Json;

Result<TeamInfo> Client::Team(const Context& ctx, const std::string& key) {
  Json data;
  // A failed request is returned unchanged, so its message reads as the Query error.
  if (auto r = Query(ctx, kTeamByKey, Json{{"key", key}}, &data); !r) return fail(r.error());
  auto team = jsonread::decode([&]() -> std::optional<TeamInfo> {
    const Json& nodes = jsonread::list(jsonread::object(data, "teams"), "nodes");
    // An empty list means no team with this key is visible to the token. That is reported as not
    // visible, not as a decoding fault.
    if (nodes.empty()) return std::nullopt;
    TeamInfo info;
    info.ID = jsonread::text(nodes[0], "id");
    for (const Json& state : jsonread::list(jsonread::object(nodes[0], "states"), "nodes")) {
      info.States.push_back(jsonread::text(state, "name"));
    }
    return info;
  });
  // The outer result fails only when the answer has the wrong shape; an empty inner optional means
  // no team matched.
  if (!team) return fail(wrap(team.error(), "decoding team {}", key));
  if (!*team) return failf("team {} is not visible to the app", key);
  return std::move(**team);
}

std::vector<std::string> Client::Check(const Context& ctx, const std::vector<std::string>& team_keys) {
  std::vector<std::string> problems;
  // A missing owner is listed first but does not stop the team checks.
  if (auto owner = Owner(ctx); !owner) problems.push_back(owner.error().message());
  // Without team keys there is nothing more to check, so at most two problems come back.
  if (team_keys.empty()) {
    problems.emplace_back("this repo builds for no Linear team yet: run `kep init` to choose its teams");
    return problems;
  }
  for (const std::string& key : team_keys) {
    auto team = Team(ctx, key);
    if (!team) {
      problems.push_back(team.error().message());
      continue;
    }
    // Names must match exactly; each state the team lacks adds one problem, in the state machine's
    // order.
    for (std::string_view state : statemachine::States()) {
      if (std::ranges::find(team->States, state) != team->States.end()) continue;
      problems.push_back(fmt::format("{}: workflow state {} missing (`kep check --fix` asks the relay to create it)",
                                     key, text::quote(state)));
    }
    for (const auto& label : statemachine::Labels()) {
      auto found = findLabel(ctx, team->ID, std::string(label.Name));
      // A failed lookup reports its own error instead of claiming the label is missing.
      if (!found) {
        problems.push_back(found.error().message());
      } else if (!*found) {
        problems.push_back(fmt::format("{}: label {} missing (`kep check --fix` asks the relay to create it)", key,
                                       text::quote(label.Name)));
      }
    }
  }
  return problems;
}

}  // namespace kep::linear
