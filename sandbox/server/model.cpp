#include "sandbox/server/model.h"

#include <algorithm>
#include <chrono>

#include "kep/base/text.h"
#include "kep/statemachine/tables.h"
#include "sandbox/server/ids.h"

namespace kep::sandbox::server {

NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(WorkflowState, id, name, type, color, position)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Team, id, key, name, states, canCreateStates, nextNumber)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Label, id, name, color, description, teamId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Relation, id, type, issueId, relatedIssueId)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Comment, id, issueId, body, author, at)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Issue, id, identifier, teamId, title, description, stateId,
                                                projectId, createdAt, labelIds)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Project, id, name, description, teams, status)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(ExternalURL, label, url)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(AgentSession, id, issueId, status, createdAt, externalUrls)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Activity, id, sessionId, at, content, ephemeral)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(PullRequest, number, repo, head, base, title, body, state,
                                                createdAt, mergedAt, mergeable, mergeableState, nullReads)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(Identity, userId, tenant, email, linearId, linearName, linearUrl,
                                                orgId, orgName, orgUrlKey, appUserId, appUserName)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(LinearApp, clientId, clientSecret, webhookSecret, webhookId, installed)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(OAuthGrant, id, accessHash, refreshHash, actor, scope,
                                                accessExpiresMs, usedRefreshHashes, revoked)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(GitHubHook, id, repo, url, secret)
NLOHMANN_DEFINE_TYPE_NON_INTRUSIVE_WITH_DEFAULT(World, identity, teams, labels, issues, relations, comments,
                                                projects, sessions, activities, pulls, linearApp, grants,
                                                githubHooks, nextPullNumber, nextHookId)

namespace {

template <class T, class Pred>
T* findIf(std::vector<T>& items, Pred pred) {
  auto it = std::find_if(items.begin(), items.end(), pred);
  return it == items.end() ? nullptr : &*it;
}

}  // namespace

std::string nowText() { return text::rfc3339(std::chrono::system_clock::now()); }

Team* World::teamById(std::string_view id) {
  return findIf(teams, [&](const Team& t) { return t.id == id; });
}

Team* World::teamByKey(std::string_view key) {
  return findIf(teams, [&](const Team& t) { return t.key == key; });
}

Team* World::teamOf(const Issue& issue) { return teamById(issue.teamId); }

Issue* World::issue(std::string_view id_or_identifier) {
  const std::string upper = text::upper(id_or_identifier);
  return findIf(issues, [&](const Issue& i) { return i.id == id_or_identifier || i.identifier == upper; });
}

Label* World::labelById(std::string_view id) {
  return findIf(labels, [&](const Label& l) { return l.id == id; });
}

const WorkflowState* World::stateById(std::string_view id) const {
  for (const Team& t : teams) {
    for (const WorkflowState& s : t.states) {
      if (s.id == id) return &s;
    }
  }
  return nullptr;
}

WorkflowState* World::stateByName(Team& team, std::string_view name) {
  return findIf(team.states, [&](const WorkflowState& s) { return s.name == name; });
}

Project* World::project(std::string_view id) {
  return findIf(projects, [&](const Project& p) { return p.id == id; });
}

AgentSession* World::session(std::string_view id) {
  return findIf(sessions, [&](const AgentSession& s) { return s.id == id; });
}

AgentSession* World::latestSession(const Issue& issue) {
  for (auto it = sessions.rbegin(); it != sessions.rend(); ++it) {
    if (it->issueId == issue.id) return &*it;
  }
  return nullptr;
}

OAuthGrant* World::grant(std::string_view id) {
  return findIf(grants, [&](const OAuthGrant& g) { return g.id == id; });
}

PullRequest* World::pull(std::string_view repo_name, int number) {
  const std::string want = text::lower(repo_name);
  return findIf(pulls, [&](const PullRequest& p) { return p.number == number && text::lower(p.repo) == want; });
}

Label& World::ensureWorkspaceLabel(std::string_view name) {
  if (Label* l = findIf(labels, [&](const Label& x) { return x.name == name && x.teamId.empty(); })) return *l;
  std::string color = "#95a2b3";
  std::string description;
  for (const auto& spec : statemachine::Labels()) {
    if (spec.Name == name) {
      color = std::string(spec.Color);
      description = std::string(spec.Description);
    }
  }
  labels.push_back(Label{newUUID(), std::string(name), color, description, ""});
  return labels.back();
}

std::vector<std::string> World::labelNames(const Issue& issue) const {
  std::vector<std::string> names;
  for (const std::string& id : issue.labelIds) {
    for (const Label& l : labels) {
      if (l.id == id) names.push_back(l.name);
    }
  }
  return names;
}

Team makeTeam(std::string key, std::string name, const std::vector<std::string>& omit_states) {
  Team team;
  team.id = newUUID();
  team.key = std::move(key);
  team.name = std::move(name);
  double position = 0;
  auto add = [&](std::string_view state_name, std::string_view type, std::string_view color) {
    position += 1;
    if (std::find(omit_states.begin(), omit_states.end(), state_name) != omit_states.end()) return;
    team.states.push_back(WorkflowState{newUUID(), std::string(state_name), std::string(type), std::string(color),
                                        position});
  };
  for (const auto& spec : statemachine::StateSpecs()) add(spec.Name, spec.Spec.Type, spec.Spec.Color);
  add("Canceled", "canceled", "#95a2b3");
  return team;
}

json toJson(const World& world) { return world; }

World worldFromJson(const json& j) { return j.get<World>(); }

}  // namespace kep::sandbox::server
