#include "relay/service/routing.h"

#include <algorithm>

#include <fmt/format.h>

#include "kep/base/text.h"

namespace kep::relayd::routing {
namespace {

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
    if (!text::startsWith(text::lower(label), "repo/")) continue;
    std::string alias = label.substr(5);
    for (const auto& repo : repos) {
      if (!repo.alias.empty() && text::lower(repo.alias) == text::lower(alias)) chosen = &repo;
    }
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

void chooseMachine(Route& r, const std::vector<MachineEntry>& machines, std::int64_t now) {
  if (r.repo.empty()) return;
  // Online first, then the least busy, then the one handed work longest ago, then the most
  // recent poll. Reports come every few seconds: work handed since a machine's last report counts
  // as one job more, and the longest-idle machine goes first, so a burst of work spreads over the
  // machines instead of piling onto whichever reported idle or polled last.
  const MachineEntry* best = nullptr;
  auto online = [&](const MachineEntry& m) { return now - m.last_poll <= kOnlineMillis; };
  auto load = [](const MachineEntry& m) { return m.running_jobs + (m.last_handed > m.reported_at ? 1 : 0); };
  auto better = [&](const MachineEntry& a, const MachineEntry& b) {
    if (online(a) != online(b)) return online(a);
    if (load(a) != load(b)) return load(a) < load(b);
    if (a.last_handed != b.last_handed) return a.last_handed < b.last_handed;
    if (a.last_poll != b.last_poll) return a.last_poll > b.last_poll;
    return a.id < b.id;
  };
  const std::string repo = text::lower(r.repo);
  for (const auto& m : machines) {
    if (text::lower(m.repo) != repo) continue;
    if (best == nullptr || better(m, *best)) best = &m;
  }
  if (best == nullptr) {
    r.problem = fmt::format("No machine builds {} yet: run `kep start` in a clone of it.", r.repo);
    return;
  }
  r.resolved = true;
  r.machine_id = best->id;
  r.machine_name = best->name;
}

Route route(const Input& in) {
  Route r = chooseRepository(in.work, in.repos);
  chooseMachine(r, in.machines, in.now);
  return r;
}

}  // namespace kep::relayd::routing
