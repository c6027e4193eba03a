/*
 * Brings Linear teams up to the workflow states and labels kep's pipeline needs, creating whatever
 * a team lacks through a GraphQL callback. `team` reads the team's states once, then `states`
 * creates the missing ones in list order, and `labels` looks each label up by name and creates it
 * if absent. All three write into one `Report`, which collects what was created and what is still
 * missing, keeping the first failure's reason. `Service::setupTeams` checks the request, then runs
 * `team` for each id through the app's token under one shared 50-second deadline, and answers with
 * every team's report.
 */
#include "relay/service/setup.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>

#include <fmt/format.h>

#include "kep/base/log.h"
#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/linear/queries.h"
#include "relay/service/service.h"

namespace kep::relayd::service::setup {

namespace {

using nlohmann::json;

struct StateNeeded {
  std::string_view name, type, color;
};
struct LabelNeeded {
  std::string_view name, color, description;
};

// What kep's pipeline moves issues through, in the order the states are placed. The relay
// keeps its own copy: it links nothing of kep's but the protocol, and kep's `check` compares
// the team against its own list, so a difference shows there.
constexpr std::array<StateNeeded, 6> kStates = {{
    {"Backlog", "backlog", "#BEC2C8"},
    {"Todo", "unstarted", "#E2E2E2"},
    {"In Progress", "started", "#F2C94C"},
    {"In Review", "started", "#5E6AD2"},
    {"In PR", "started", "#0F7488"},
    {"Done", "completed", "#4CB782"},
}};

constexpr std::array<LabelNeeded, 4> kLabels = {{
    {"qa-passed", "#4CB782", "QA verified this against its plan and the running app; the reviewer picks it up from here."},
    {"changes-requested", "#EB5757", "The reviewer sent this back with findings to address before merge."},
    {"needs-input", "#F2C94C",
     "An agent is waiting for the owner: the question is the latest comment. Reply on the issue to resume."},
    {"conflicts", "#F2994A", "The PR conflicts with main; kep is recovering it (architect, developer, QA, reviewer)."},
}};

// Answers a static null for a non-object or an absent key, so chained lookups such as
// member(member(team, "states"), "nodes") never throw. A loop over that null runs zero times.
const json& member(const json& j, std::string_view key) {
  static const json null;
  if (!j.is_object()) return null;
  auto it = j.find(key);
  return it == j.end() ? null : *it;
}
std::string textOf(const json& j, std::string_view key) {
  const json& v = member(j, key);
  return v.is_string() ? v.get<std::string>() : std::string();
}
// Accepts integer and floating positions alike, since both convert to double.
std::optional<double> numberOf(const json& j, std::string_view key) {
  const json& v = member(j, key);
  if (v.is_number()) return v.get<double>();
  return std::nullopt;
}

// `Error` holds only the first failure as "item: why"; every later failure still adds its item to
// `Missing`.
struct Report {
  protocol::TeamSetup out;
  void missing(const std::string& item, const std::string& why) {
    out.Missing.push_back(item);
    if (out.Error.empty()) out.Error = fmt::format("{}: {}", item, why);
  }
};

// Where a new state goes: between the nearest required states before and after it that the
// team has, or beside the one it has; nowhere in particular when it has neither.
std::optional<double> positionFor(std::size_t i, const std::map<std::string, std::optional<double>>& have) {
  std::optional<double> before, after;
  // Counts down from i-1 to 0; `j-- > 0` tests before decrementing, so the unsigned index never
  // wraps.
  for (std::size_t j = i; j-- > 0;) {
    auto it = have.find(std::string(kStates[j].name));
    if (it != have.end() && it->second) {
      before = it->second;
      break;
    }
  }
  for (std::size_t j = i + 1; j < kStates.size(); ++j) {
    auto it = have.find(std::string(kStates[j].name));
    if (it != have.end() && it->second) {
      after = it->second;
      break;
    }
  }
  if (before && after) return (*before + *after) / 2;
  if (before) return *before + 1;
  if (after) return *after - 1;
  return std::nullopt;
}

// Lists every state the team has in `States`, required or not. Missing states are then created in
// list order, and each one created is added to `have`, so a later missing state is placed next to
// it.
void states(const Context& ctx, const GraphQL& call, const std::string& team_id, const json& team, Report& r) {
  std::map<std::string, std::optional<double>> have;
  for (const auto& n : member(member(team, "states"), "nodes")) {
    const std::string name = textOf(n, "name");
    have[name] = numberOf(n, "position");
    r.out.States.push_back(name);
  }
  for (std::size_t i = 0; i < kStates.size(); ++i) {
    const std::string name(kStates[i].name);
    if (have.contains(name)) continue;  // names match exactly: "In progress" is not "In Progress"
    const std::string item = "state " + name;
    json input = {{"teamId", team_id}, {"name", name}, {"type", std::string(kStates[i].type)},
                  {"color", std::string(kStates[i].color)}};
    const auto position = positionFor(i, have);
    // Without a known neighbour no position is sent, and Linear chooses where the state goes.
    if (position) input["position"] = *position;
    auto data = call(ctx, linear::queries::kStateCreate, json{{"input", input}});
    if (!data) {
      r.missing(item, data.error().message());
      continue;
    }
    const json& made = member(*data, "workflowStateCreate");
    // An absent `success` reads as null, which is not true, so a missing field also counts as a
    // failure.
    if (member(made, "success") != true) {
      r.missing(item, "Linear didn't create it");
      continue;
    }
    const json& state = member(made, "workflowState");
    const auto kept = numberOf(state, "position");
    // Prefers the position Linear reports; falls back to the computed one, which may itself be
    // empty.
    have[name] = kept ? kept : position;
    r.out.Created.push_back(item);
  }
}

Result<void> createLabel(const Context& ctx, const GraphQL& call, json input) {
  auto data = call(ctx, linear::queries::kLabelCreate, json{{"input", std::move(input)}});
  if (!data) return fail(data.error());
  if (member(member(*data, "issueLabelCreate"), "success") != true) return failf("Linear didn't create it");
  return {};
}

// Each lookup is by name across the whole workspace, one call per required label.
void labels(const Context& ctx, const GraphQL& call, const std::string& team_id, Report& r) {
  for (const auto& l : kLabels) {
    const std::string item = "label " + std::string(l.name);
    auto found = call(ctx, linear::queries::kLabelsNamed, json{{"name", std::string(l.name)}});
    if (!found) {
      r.missing(item, found.error().message());
      continue;
    }
    bool present = false;
    for (const auto& n : member(member(*found, "issueLabels"), "nodes")) {
      const json& t = member(n, "team");
      // A workspace label serves every team; another team's label serves only that team.
      if (t.is_null() || textOf(t, "id") == team_id) present = true;
    }
    if (present) continue;
    json input = {{"name", std::string(l.name)}, {"color", std::string(l.color)}, {"description", std::string(l.description)}};
    // Tries a workspace label first. If Linear refuses, it retries as a label of this team, and
    // both errors are reported when both attempts fail.
    auto made = createLabel(ctx, call, input);
    if (!made) {
      input["teamId"] = team_id;
      auto as_team = createLabel(ctx, call, input);
      if (!as_team) {
        r.missing(item, fmt::format("{} (as a team label: {})", made.error().message(), as_team.error().message()));
        continue;
      }
    }
    r.out.Created.push_back(item);
  }
}

}  // namespace

// If the team cannot be read, or the answer holds no team object, every state and label is
// reported missing with that reason and nothing is created.
protocol::TeamSetup team(const Context& ctx, const GraphQL& call, const std::string& team_id) {
  Report r;
  r.out.TeamID = team_id;
  auto read = call(ctx, linear::queries::kTeamStates, json{{"id", team_id}});
  const json* seen = nullptr;
  std::string why;
  if (!read) why = read.error().message();
  else if (const json& t = member(*read, "team"); !t.is_object()) why = fmt::format("the kep app can't see team {}", team_id);
  else seen = &t;
  if (seen == nullptr) {
    for (const auto& s : kStates) r.out.Missing.push_back("state " + std::string(s.name));
    for (const auto& l : kLabels) r.out.Missing.push_back("label " + std::string(l.name));
    r.out.Error = why;
    return r.out;
  }
  r.out.Team = textOf(*seen, "key");
  states(ctx, call, team_id, *seen, r);
  labels(ctx, call, team_id, r);
  return r.out;
}

}  // namespace kep::relayd::service::setup

namespace kep::relayd::service {

Response Service::setupTeams(const Request& req, const store::Principal& p) {
  // An empty body is read as {}, which the `teamIds` check below then judges.
  auto body = protocol::parseJSON(req.body.empty() ? std::string_view("{}") : std::string_view(req.body));
  protocol::SetupRequest ask;
  if (!body || !body->is_object() || !protocol::fromJSON(*body, ask)) {
    return errorResponse(400, "the body must be a JSON object with teamIds, a list of Linear team ids");
  }
  if (ask.TeamIDs.size() > 50) return errorResponse(400, "at most 50 teams at a time");
  for (const auto& id : ask.TeamIDs) {
    // Each id must be 1 to 100 bytes of valid UTF-8 with no control characters or DEL, so it can
    // be sent to Linear and logged.
    if (id.empty() || id.size() > 100 || !text::validUTF8(id) ||
        std::any_of(id.begin(), id.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; })) {
      return errorResponse(400, "teamIds must be Linear team ids");
    }
  }
  // kep waits a minute for the whole answer.
  auto [ctx, cancel] = withTimeout(stop_ctx_, std::chrono::seconds(50));
  // Folds Linear's reported problem into a failure, so `team` sees only `data` or an error. A 401
  // has already been retried inside tokens_.graphql with a renewed token.
  const setup::GraphQL call = [this, org = p.org.id](const Context& c, std::string_view query,
                                                     const nlohmann::json& vars) -> Result<nlohmann::json> {
    auto a = tokens_.graphql(c, org, query, vars);
    if (!a) return fail(a.error());
    if (auto problem = a->problem(); !problem.empty()) return fail(Error(problem));
    return a->body["data"];
  };
  protocol::SetupResponse out;
  // Teams run one after another under the same context, so the 50 seconds cover all of them, and
  // later teams may fail once the deadline passes.
  for (const auto& id : ask.TeamIDs) {
    out.Teams.push_back(setup::team(ctx, call, id));
    const auto& t = out.Teams.back();
    // Prefers the team's key and falls back to its id when the team was never read.
    kep::log::printf("[relay] team set-up of {} for machine {}: created {}, missing {}{}",
                     text::printable(t.Team.empty() ? t.TeamID : t.Team), p.machine.id, t.Created.size(),
                     t.Missing.size(), t.Error.empty() ? "" : ": " + text::printable(t.Error));
  }
  // Releases the timeout before answering.
  cancel();
  return jsonResponse(200, protocol::toJSON(out));
}

}  // namespace kep::relayd::service
