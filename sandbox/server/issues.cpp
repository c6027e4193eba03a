#include "sandbox/server/issues.h"

#include <algorithm>

#include "sandbox/server/ids.h"

namespace kep::sandbox::server {

Result<Issue*> createIssue(World& world, Team& team, const NewIssue& spec) {
  if (spec.title.empty()) return failf("an issue needs a title");
  const WorkflowState* state = nullptr;
  if (!spec.state.empty()) {
    state = world.stateByName(team, spec.state);
    if (state == nullptr) return failf("team {} has no workflow state {}", team.key, spec.state);
  } else {
    for (const auto& s : team.states) {
      if (s.type == "backlog") {
        state = &s;
        break;
      }
    }
    if (state == nullptr && !team.states.empty()) state = &team.states.front();
  }
  if (!spec.projectId.empty() && world.project(spec.projectId) == nullptr) {
    return failf("no project {}", spec.projectId);
  }
  for (const auto& b : spec.blockedBy) {
    if (world.issue(b) == nullptr) return failf("no issue {} to block it", b);
  }
  Issue issue;
  issue.id = newUUID();
  issue.identifier = team.key + "-" + std::to_string(team.nextNumber++);
  issue.teamId = team.id;
  issue.title = spec.title;
  issue.description = spec.description;
  issue.stateId = state != nullptr ? state->id : "";
  issue.projectId = spec.projectId;
  issue.createdAt = nowText();
  for (const auto& name : spec.labels) {
    const std::string id = world.ensureWorkspaceLabel(name).id;
    if (std::find(issue.labelIds.begin(), issue.labelIds.end(), id) == issue.labelIds.end()) {
      issue.labelIds.push_back(id);
    }
  }
  world.issues.push_back(issue);
  const std::string identifier = issue.identifier;
  for (const auto& b : spec.blockedBy) {
    if (auto added = addBlocks(world, b, identifier); !added) return fail(added.error());
  }
  return world.issue(identifier);
}

Result<void> addBlocks(World& world, const std::string& blocker, const std::string& blocked) {
  Issue* a = world.issue(blocker);
  Issue* b = world.issue(blocked);
  if (a == nullptr) return failf("no issue {}", blocker);
  if (b == nullptr) return failf("no issue {}", blocked);
  if (a->id == b->id) return failf("an issue can't block itself");
  world.relations.push_back(Relation{newUUID(), "blocks", a->id, b->id});
  return {};
}

std::string issueURL(const std::string& base_url, const Issue& issue) {
  return base_url + "/sandbox/issues/" + issue.identifier;
}

std::string projectURL(const std::string& base_url, const Project& project) {
  return base_url + "/sandbox/projects/" + project.id;
}

json issueDetail(World& world, const Issue& issue, const std::string& base_url) {
  const Team* team = world.teamOf(issue);
  const WorkflowState* state = world.stateById(issue.stateId);
  json out = {{"id", issue.id},
              {"identifier", issue.identifier},
              {"title", issue.title},
              {"url", issueURL(base_url, issue)},
              {"team", team != nullptr ? team->key : ""},
              {"state", state != nullptr ? state->name : ""},
              {"labels", world.labelNames(issue)},
              {"description", issue.description},
              {"projectId", issue.projectId},
              {"blockedBy", json::array()},
              {"blocks", json::array()},
              {"comments", json::array()},
              {"sessions", json::array()}};
  for (const Relation& r : world.relations) {
    if (r.type != "blocks") continue;
    if (r.relatedIssueId == issue.id) {
      if (const Issue* other = world.issue(r.issueId)) out["blockedBy"].push_back(other->identifier);
    }
    if (r.issueId == issue.id) {
      if (const Issue* other = world.issue(r.relatedIssueId)) out["blocks"].push_back(other->identifier);
    }
  }
  for (const Comment& c : world.comments) {
    if (c.issueId == issue.id) out["comments"].push_back({{"author", c.author}, {"body", c.body}, {"at", c.at}});
  }
  for (const AgentSession& s : world.sessions) {
    if (s.issueId != issue.id) continue;
    json activities = json::array();
    for (const Activity& a : world.activities) {
      if (a.sessionId == s.id) {
        activities.push_back({{"content", a.content}, {"ephemeral", a.ephemeral}, {"at", a.at}});
      }
    }
    json links = json::array();
    for (const ExternalURL& u : s.externalUrls) links.push_back({{"label", u.label}, {"url", u.url}});
    out["sessions"].push_back({{"id", s.id},
                               {"status", s.status},
                               {"createdAt", s.createdAt},
                               {"externalUrls", links},
                               {"activities", activities}});
  }
  return out;
}

}  // namespace kep::sandbox::server
