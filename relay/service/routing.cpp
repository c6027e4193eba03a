/*
 * Picks the repository that should build a piece of work, trying a repo/<alias> label first, then
 * a repository that is the team's default, then the team's only repository, and records in the
 * route either how it was chosen or a sentence saying why none was. settleMachine then attaches
 * the machine the caller found for that repository and marks the route resolved only for a nonzero
 * machine id.
 */
#include "relay/service/routing.h"

#include <algorithm>

#include <fmt/format.h>

#include "kep/base/text.h"

namespace kep::relayd::routing {
namespace {

// Team keys compare without regard to case, by upper-casing both sides.
bool sameKey(const std::string& a, const std::string& b) { return text::upper(a) == text::upper(b); }
bool holds(const std::vector<std::string>& keys, const std::string& k) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& x) { return sameKey(x, k); });
}

}  // namespace

Route chooseRepository(const Work& work, const std::vector<RepoEntry>& repos) {
  Route r;
  const RepoEntry* chosen = nullptr;
  // A repo/<alias> label first.
  for (const auto& label : work.labels) {
    // Labels are matched case-insensitively, and substr(5) drops the five characters of "repo/",
    // so "Repo/API" yields the alias "API".
    if (!text::startsWith(text::lower(label), "repo/")) continue;
    std::string alias = label.substr(5);
    for (const auto& repo : repos) {
      // There is no break, so when several repositories share an alias the last one listed wins.
      // An empty alias never matches, so a bare "repo/" label always ends in a problem.
      if (!repo.alias.empty() && text::lower(repo.alias) == text::lower(alias)) chosen = &repo;
    }
    // Only the first repo/ label counts: an unknown alias fails the whole route at once, without
    // trying later labels or the team.
    if (chosen == nullptr) {
      r.problem = fmt::format("No repository has the alias {} (from the label {}).", alias, label);
      return r;
    }
    r.how = "label " + label;
    break;
  }
  const std::string team = text::upper(work.team_key);
  if (chosen == nullptr && !team.empty()) {
    for (const auto& repo : repos) {
      if (holds(repo.default_for, team)) {
        chosen = &repo;
        r.how = "default for " + team;
        break;
      }
    }
  }
  if (chosen == nullptr && !team.empty()) {
    std::vector<const RepoEntry*> building;
    for (const auto& repo : repos) {
      if (holds(repo.teams, team)) building.push_back(&repo);
    }
    // With two repositories that both list VEL and neither is VEL's default, nothing is chosen and
    // the route carries the "Several repositories" problem rather than falling through.
    if (building.size() == 1) {
      chosen = building.front();
      r.how = "only repository of " + team;
    } else if (building.size() > 1) {
      r.problem = fmt::format("Several repositories build team {} and none is its default.", team);
      return r;
    }
  }
  if (chosen == nullptr) {
    r.problem = team.empty() ? "The work names no team, and no label chooses a repository."
                             : fmt::format("No repository builds team {} yet.", team);
    return r;
  }
  r.repo = chosen->name;
  return r;
}

void settleMachine(Route& r, std::int64_t machine_id, const std::string& machine_name) {
  // A route with no repository keeps the problem chooseRepository gave it.
  if (r.repo.empty()) return;
  if (machine_id == 0) {
    r.problem = fmt::format("No machine builds {} yet: run `kep start` in a clone of it.", r.repo);
    return;
  }
  r.resolved = true;
  r.machine_id = machine_id;
  r.machine_name = machine_name;
}

}  // namespace kep::relayd::routing
