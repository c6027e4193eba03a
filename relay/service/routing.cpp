#include "relay/service/routing.h"

#include <algorithm>
#include <optional>

#include <fmt/format.h>

#include "kep/base/text.h"

namespace kep::relayd::routing {
namespace {

bool sameKey(const std::string& a, const std::string& b) { return text::upper(a) == text::upper(b); }
bool holds(const std::vector<std::string>& keys, const std::string& k) {
  return std::any_of(keys.begin(), keys.end(), [&](const std::string& x) { return sameKey(x, k); });
}

}  // namespace

Route route(const Input& in) {
  Route r;
  const RepoEntry* chosen = nullptr;
  // 1. The repository: a repo/<alias> label first.
  for (const auto& label : in.work.labels) {
    if (!text::startsWith(text::lower(label), "repo/")) continue;
    std::string alias = label.substr(5);
    for (const auto& repo : in.repos) {
      if (!repo.alias.empty() && text::lower(repo.alias) == text::lower(alias)) chosen = &repo;
    }
    if (chosen == nullptr) {
      r.problem = fmt::format("No repository has the alias {} (from the label {}).", alias, label);
      return r;
    }
    r.how = "label " + label;
    break;
  }
  const std::string team = text::upper(in.work.team_key);
  if (chosen == nullptr && !team.empty()) {
    for (const auto& repo : in.repos) {
      if (holds(repo.default_for, team)) {
        chosen = &repo;
        r.how = "default for " + team;
        break;
      }
    }
  }
  if (chosen == nullptr && !team.empty()) {
    std::vector<const RepoEntry*> building;
    for (const auto& repo : in.repos) {
      if (holds(repo.teams, team)) building.push_back(&repo);
    }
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

  // 2. The machine: online first, then the least busy, then the most recent poll.
  std::optional<MachineEntry> best;
  auto online = [&](const MachineEntry& m) { return in.now - m.last_poll <= kOnlineMillis; };
  auto better = [&](const MachineEntry& a, const MachineEntry& b) {
    if (online(a) != online(b)) return online(a);
    if (a.running_jobs != b.running_jobs) return a.running_jobs < b.running_jobs;
    if (a.last_poll != b.last_poll) return a.last_poll > b.last_poll;
    return a.id < b.id;
  };
  for (const auto& m : in.machines) {
    if (text::lower(m.repo) != text::lower(chosen->name)) continue;
    if (!best || better(m, *best)) best = m;
  }
  if (!best) {
    r.problem = fmt::format("No machine builds {} yet: run `kep start` in a clone of it.", chosen->name);
    return r;
  }
  r.resolved = true;
  r.machine_id = best->id;
  r.machine_name = best->name;
  return r;
}

}  // namespace kep::relayd::routing
