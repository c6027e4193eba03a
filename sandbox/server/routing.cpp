#include "sandbox/server/routing.h"

#include <algorithm>

#include <fmt/format.h>

#include "kep/base/text.h"

namespace kep::sandbox::server {

Route routeIssue(World& world, const Issue& issue) {
  Route route;
  for (const std::string& name : world.labelNames(issue)) {
    if (!text::startsWith(name, "repo/")) continue;
    const std::string alias = text::lower(name.substr(5));
    for (const RepoRec& r : world.repos) {
      if (text::lower(r.alias) == alias) {
        route.repo = r.repo;
        route.how = "label " + name;
        return route;
      }
    }
    route.problem = fmt::format("{} carries the label {}, but no registered repo has the alias {}.",
                                issue.identifier, name, alias);
    return route;
  }
  const Team* team = world.teamOf(issue);
  const std::string key = team != nullptr ? team->key : "";
  std::vector<std::string> defaults;
  for (const RepoRec& r : world.repos) {
    if (std::find(r.defaultFor.begin(), r.defaultFor.end(), key) != r.defaultFor.end()) defaults.push_back(r.repo);
  }
  if (defaults.size() == 1) {
    route.repo = defaults.front();
    route.how = "default repo of team " + key;
  } else if (defaults.empty()) {
    route.problem = fmt::format("{} has no repo/<alias> label and team {} has no default repo.", issue.identifier,
                                key);
  } else {
    route.problem = fmt::format("{} has no repo/<alias> label and team {} has several default repos ({}).",
                                issue.identifier, key, text::join(defaults, ", "));
  }
  return route;
}

std::string eventScope(World& world, const Issue& issue) { return routeIssue(world, issue).repo; }

}  // namespace kep::sandbox::server
