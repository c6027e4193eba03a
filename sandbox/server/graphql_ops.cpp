#include "sandbox/server/graphql_ops.h"

#include <algorithm>
#include <optional>

#include "sandbox/server/agent_ops.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/issues.h"
#include "sandbox/server/team_setup.h"

namespace kep::sandbox::server {
namespace {

Result<std::string> needString(const json& vars, const char* name, const char* type = "String!") {
  auto it = vars.find(name);
  if (it == vars.end() || it->is_null()) {
    return failf("Variable \"${}\" of required type \"{}\" was not provided.", name, type);
  }
  if (!it->is_string()) return failf("Variable \"${}\" got invalid value {}; {} cannot represent it.", name,
                                     it->dump(), type);
  return it->get<std::string>();
}

Result<json> needObject(const json& vars, const char* name, const char* type) {
  auto it = vars.find(name);
  if (it == vars.end() || !it->is_object()) {
    return failf("Variable \"${}\" of required type \"{}\" was not provided.", name, type);
  }
  return *it;
}

std::string member(const json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : "";
}

json success(const char* field) { return {{field, {{"success", true}}}}; }

Error notFound(const char* entity) { return errorf("Entity not found: {}", entity); }

Result<json> readIssue(World& w, const json& vars, const std::string& base) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  Issue* issue = w.issue(*id);
  if (issue == nullptr) return fail(notFound("Issue"));
  const Team* team = w.teamOf(*issue);
  const WorkflowState* state = w.stateById(issue->stateId);
  json labels = json::array();
  for (const auto& name : w.labelNames(*issue)) labels.push_back({{"name", name}});
  json relations = json::array();
  for (const Relation& r : w.relations) {
    if (r.relatedIssueId != issue->id) continue;
    const Issue* other = w.issue(r.issueId);
    if (other == nullptr) continue;
    const WorkflowState* other_state = w.stateById(other->stateId);
    relations.push_back({{"type", r.type},
                         {"issue",
                          {{"identifier", other->identifier},
                           {"state", {{"type", other_state != nullptr ? other_state->type : ""}}}}}});
  }
  json node = {
      {"id", issue->id},
      {"identifier", issue->identifier},
      {"title", issue->title},
      {"url", issueURL(base, *issue)},
      {"description", issue->description.empty() ? json(nullptr) : json(issue->description)},
      {"state", state != nullptr ? json{{"name", state->name}, {"type", state->type}} : json(nullptr)},
      {"team", {{"id", issue->teamId}, {"key", team != nullptr ? team->key : ""}}},
      {"project", issue->projectId.empty() ? json(nullptr) : json{{"id", issue->projectId}}},
      {"labels", {{"nodes", labels}}},
      {"inverseRelations", {{"nodes", relations}}},
  };
  return json{{"issue", node}};
}

Result<json> workflowStates(World& w, const json& vars, const std::string&) {
  auto team_id = needString(vars, "team", "ID!");
  if (!team_id) return fail(team_id.error());
  json nodes = json::array();
  if (Team* team = w.teamById(*team_id)) {
    for (const auto& s : team->states) nodes.push_back({{"id", s.id}, {"name", s.name}});
  }
  return json{{"workflowStates", {{"nodes", nodes}}}};
}

Result<json> setIssueState(World& w, const json& vars, const std::string&) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  auto state_id = needString(vars, "state");
  if (!state_id) return fail(state_id.error());
  Issue* issue = w.issue(*id);
  if (issue == nullptr) return fail(notFound("Issue"));
  Team* team = w.teamOf(*issue);
  const bool in_team = team != nullptr && std::any_of(team->states.begin(), team->states.end(),
                                                      [&](const WorkflowState& s) { return s.id == *state_id; });
  if (!in_team) return failf("Invalid input: the workflow state {} doesn't belong to the issue's team", *state_id);
  issue->stateId = *state_id;
  return success("issueUpdate");
}

Result<json> setIssueDescription(World& w, const json& vars, const std::string&) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  auto description = needString(vars, "description");
  if (!description) return fail(description.error());
  Issue* issue = w.issue(*id);
  if (issue == nullptr) return fail(notFound("Issue"));
  issue->description = *description;
  return success("issueUpdate");
}

Result<json> labelsByName(World& w, const json& vars, const std::string&) {
  auto name = needString(vars, "name");
  if (!name) return fail(name.error());
  json nodes = json::array();
  for (const Label& l : w.labels) {
    if (l.name != *name) continue;
    nodes.push_back({{"id", l.id}, {"team", l.teamId.empty() ? json(nullptr) : json{{"id", l.teamId}}}});
  }
  return json{{"issueLabels", {{"nodes", nodes}}}};
}

Result<json> changeLabel(World& w, const json& vars, bool add) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  auto label_id = needString(vars, "label");
  if (!label_id) return fail(label_id.error());
  Issue* issue = w.issue(*id);
  if (issue == nullptr) return fail(notFound("Issue"));
  Label* label = w.labelById(*label_id);
  if (label == nullptr) return fail(notFound("IssueLabel"));
  if (!label->teamId.empty() && label->teamId != issue->teamId) {
    return failf("Invalid input: label {} belongs to another team", label->name);
  }
  auto& ids = issue->labelIds;
  const bool has = std::find(ids.begin(), ids.end(), label->id) != ids.end();
  if (add && !has) ids.push_back(label->id);
  if (!add && has) ids.erase(std::remove(ids.begin(), ids.end(), label->id), ids.end());
  return success(add ? "issueAddLabel" : "issueRemoveLabel");
}

Result<json> createActivity(World& w, const json& vars, const std::string&) {
  auto input = needObject(vars, "input", "AgentActivityCreateInput!");
  if (!input) return fail(input.error());
  const std::string session_id = member(*input, "agentSessionId");
  AgentSession* session = w.session(session_id);
  if (session == nullptr) return fail(notFound("AgentSession"));
  auto content = input->find("content");
  if (content == input->end() || !content->is_object()) return failf("Invalid input: content is required");
  const std::string type = member(*content, "type");
  static const std::vector<std::string> kTypes = {"thought", "response", "error", "elicitation", "action"};
  if (std::find(kTypes.begin(), kTypes.end(), type) == kTypes.end()) {
    return failf("Invalid input: unknown activity type \"{}\"", type);
  }
  if (type == "action" ? member(*content, "action").empty() : !content->contains("body")) {
    return failf("Invalid input: a {} activity needs {}", type, type == "action" ? "an action" : "a body");
  }
  Activity activity;
  activity.id = newUUID();
  activity.sessionId = session->id;
  activity.at = nowText();
  activity.content = *content;
  if (auto e = input->find("ephemeral"); e != input->end() && e->is_boolean()) activity.ephemeral = e->get<bool>();
  w.activities.push_back(std::move(activity));
  if (type == "response" || type == "error") session->status = type == "error" ? "error" : "complete";
  if (type == "elicitation") session->status = "awaitingInput";
  return success("agentActivityCreate");
}

Result<json> teamsByKey(World& w, const json& vars, const std::string&) {
  auto key = needString(vars, "key");
  if (!key) return fail(key.error());
  json nodes = json::array();
  for (const Team& t : w.teams) {
    if (t.key != *key) continue;
    json states = json::array();
    for (const auto& s : t.states) states.push_back({{"name", s.name}});
    nodes.push_back({{"id", t.id}, {"states", {{"nodes", states}}}});
  }
  return json{{"teams", {{"nodes", nodes}}}};
}

Result<json> createComment(World& w, const json& vars, const std::string&) {
  auto issue_id = needString(vars, "issue");
  if (!issue_id) return fail(issue_id.error());
  auto body = needString(vars, "body");
  if (!body) return fail(body.error());
  Issue* issue = w.issue(*issue_id);
  if (issue == nullptr) return fail(notFound("Issue"));
  w.comments.push_back(Comment{newUUID(), issue->id, *body, "kep", nowText()});
  return success("commentCreate");
}

Result<json> readProject(World& w, const json& vars, const std::string& base) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  Project* p = w.project(*id);
  if (p == nullptr) return fail(notFound("Project"));
  return json{{"project", {{"id", p->id}, {"name", p->name}, {"url", projectURL(base, *p)}}}};
}

Result<json> readTeam(World& w, const json& vars, const std::string&) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  Team* t = w.teamById(*id);
  if (t == nullptr) return fail(notFound("Team"));
  json nodes = json::array();
  for (const auto& s : t->states) {
    nodes.push_back({{"id", s.id}, {"name", s.name}, {"type", s.type}, {"position", s.position}});
  }
  return json{{"team", {{"id", t->id}, {"key", t->key}, {"states", {{"nodes", nodes}}}}}};
}

Result<json> createWorkflowState(World& w, const json& vars, const std::string&) {
  auto input = needObject(vars, "input", "WorkflowStateCreateInput!");
  if (!input) return fail(input.error());
  Team* team = w.teamById(member(*input, "teamId"));
  if (team == nullptr) return fail(notFound("Team"));
  std::optional<double> position;
  if (auto p = input->find("position"); p != input->end() && p->is_number()) position = p->get<double>();
  auto made = createState(w, *team, member(*input, "name"), member(*input, "type"), member(*input, "color"),
                          position);
  if (!made) return fail(made.error());
  return json{{"workflowStateCreate",
               {{"success", true},
                {"workflowState",
                 {{"id", made->id}, {"name", made->name}, {"type", made->type}, {"position", made->position}}}}}};
}

Result<json> createLabelOp(World& w, const json& vars, const std::string&) {
  auto input = needObject(vars, "input", "IssueLabelCreateInput!");
  if (!input) return fail(input.error());
  auto made = createLabel(w, member(*input, "name"), member(*input, "color"), member(*input, "description"),
                          member(*input, "teamId"));
  if (!made) return fail(made.error());
  return success("issueLabelCreate");
}

Result<json> listTeams(World& w, const json&, const std::string&) {
  json nodes = json::array();
  for (std::size_t i = 0; i < w.teams.size() && i < 50; ++i) {
    nodes.push_back({{"id", w.teams[i].id}, {"key", w.teams[i].key}, {"name", w.teams[i].name}});
  }
  return json{{"teams", {{"nodes", nodes}}}};
}

Result<json> createIssueOp(World& w, const json& vars, const std::string& base) {
  auto input = needObject(vars, "input", "IssueCreateInput!");
  if (!input) return fail(input.error());
  Team* team = w.teamById(member(*input, "teamId"));
  if (team == nullptr) return fail(notFound("Team"));
  NewIssue spec;
  spec.title = member(*input, "title");
  spec.description = member(*input, "description");
  spec.projectId = member(*input, "projectId");
  if (const std::string state_id = member(*input, "stateId"); !state_id.empty()) {
    const WorkflowState* state = w.stateById(state_id);
    if (state == nullptr) return failf("Invalid input: no workflow state {}", state_id);
    spec.state = state->name;
  }
  std::vector<std::string> label_ids;
  if (auto ids = input->find("labelIds"); ids != input->end() && ids->is_array()) {
    for (const auto& id : *ids) {
      const Label* label = id.is_string() ? w.labelById(id.get<std::string>()) : nullptr;
      if (label == nullptr) return failf("Invalid input: no label {}", id.dump());
      label_ids.push_back(label->id);
    }
  }
  auto made = createIssue(w, *team, spec);
  if (!made) return failf("Invalid input: {}", made.error().message());
  for (const auto& id : label_ids) (*made)->labelIds.push_back(id);
  return json{{"issueCreate", {{"issue", {{"identifier", (*made)->identifier}, {"url", issueURL(base, **made)}}}}}};
}

// An issue as routing reads it: identifier, team and labels.
json routingIssue(World& w, const Issue& issue) {
  const Team* team = w.teamOf(issue);
  json labels = json::array();
  for (const auto& name : w.labelNames(issue)) labels.push_back({{"name", name}});
  return {{"id", issue.id},
          {"identifier", issue.identifier},
          {"team", {{"id", issue.teamId}, {"key", team != nullptr ? team->key : ""}}},
          {"labels", {{"nodes", labels}}}};
}

Result<json> readIssueForRouting(World& w, const json& vars, const std::string&) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  Issue* issue = w.issue(*id);
  if (issue == nullptr) return fail(notFound("Issue"));
  return json{{"issue", routingIssue(w, *issue)}};
}

Result<json> readProjectForPlanning(World& w, const json& vars, const std::string&) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  Project* p = w.project(*id);
  if (p == nullptr) return fail(notFound("Project"));
  json teams = json::array();
  for (const std::string& key : p->teams) teams.push_back({{"key", key}});
  return json{{"project", {{"id", p->id}, {"name", p->name}, {"status", {{"name", p->status}}}, {"teams", {{"nodes", teams}}}}}};
}

// The app's sessions newest first, 50 a page; a page's cursor is its last session's id.
Result<json> listAgentSessions(World& w, const json& vars, const std::string&) {
  constexpr std::size_t kPage = 50;
  std::string after;
  if (auto it = vars.find("after"); it != vars.end() && !it->is_null()) {
    if (!it->is_string()) return failf("Variable \"$after\" got invalid value {}; String cannot represent it.", it->dump());
    after = it->get<std::string>();
  }
  std::vector<const AgentSession*> newest;
  for (auto it = w.sessions.rbegin(); it != w.sessions.rend(); ++it) newest.push_back(&*it);
  std::size_t start = 0;
  if (!after.empty()) {
    auto at = std::find_if(newest.begin(), newest.end(), [&](const AgentSession* s) { return s->id == after; });
    if (at == newest.end()) return failf("Invalid cursor: {}", after);
    start = static_cast<std::size_t>(at - newest.begin()) + 1;
  }
  json nodes = json::array();
  std::string end_cursor;
  for (std::size_t i = start; i < newest.size() && nodes.size() < kPage; ++i) {
    const AgentSession& s = *newest[i];
    const Issue* issue = w.issue(s.issueId);
    nodes.push_back({{"id", s.id},
                     {"status", s.status},
                     {"createdAt", s.createdAt},
                     {"appUser", {{"id", w.identity.appUserId}}},
                     {"issue", issue != nullptr ? routingIssue(w, *issue) : json(nullptr)}});
    end_cursor = s.id;
  }
  const bool more = start + nodes.size() < newest.size();
  return json{{"agentSessions",
               {{"nodes", nodes},
                {"pageInfo", {{"hasNextPage", more}, {"endCursor", end_cursor.empty() ? json(nullptr) : json(end_cursor)}}}}}};
}

Result<json> updateAgentSession(World& w, const json& vars, const std::string&) {
  auto id = needString(vars, "id");
  if (!id) return fail(id.error());
  auto input = needObject(vars, "input", "AgentSessionUpdateInput!");
  if (!input) return fail(input.error());
  AgentSession* session = w.session(*id);
  if (session == nullptr) return fail(notFound("AgentSession"));
  if (auto urls = input->find("externalUrls"); urls != input->end()) {
    if (!urls->is_array()) return failf("Invalid input: externalUrls must be a list");
    std::vector<ExternalURL> links;
    for (const json& u : *urls) {
      if (member(u, "label").empty() || member(u, "url").empty()) {
        return failf("Invalid input: an external URL needs a label and a url");
      }
      links.push_back({member(u, "label"), member(u, "url")});
    }
    session->externalUrls = std::move(links);
  }
  // An app that links its page is at work: the session no longer waits for it.
  if (session->status == "pending") session->status = "active";
  return success("agentSessionUpdate");
}

const std::vector<Operation>& table() {
  static const std::vector<Operation> ops = {
      {"query($id: String!) { issue(id: $id) {\n\t\tid identifier title url description\n\t\tstate { name type } "
       "team { id key } project { id }\n\t\tlabels { nodes { name } }\n\t\tinverseRelations { nodes { type issue { "
       "identifier state { type } } } }\n\t} }",
       false, readIssue},
      {"query($team: ID!) { workflowStates(filter: { team: { id: { eq: $team } } }) { nodes { id name } } }", false,
       workflowStates},
      {"mutation($id: String!, $state: String!) { issueUpdate(id: $id, input: { stateId: $state }) { success } }",
       true, setIssueState},
      {"query($name: String!) { issueLabels(filter: { name: { eq: $name } }) { nodes { id team { id } } } }", false,
       labelsByName},
      {"mutation($id: String!, $label: String!) { issueAddLabel(id: $id, labelId: $label) { success } }", true,
       [](World& w, const json& v, const std::string&) { return changeLabel(w, v, true); }},
      {"mutation($id: String!, $label: String!) { issueRemoveLabel(id: $id, labelId: $label) { success } }", true,
       [](World& w, const json& v, const std::string&) { return changeLabel(w, v, false); }},
      {"mutation($input: AgentActivityCreateInput!) { agentActivityCreate(input: $input) { success } }", true,
       createActivity},
      {"query($key: String!) { teams(filter: { key: { eq: $key } }) { nodes { id states { nodes { name } } } } }",
       false, teamsByKey},
      {ops::kCreateComment, true, createComment},
      {"query($id: String!) { project(id: $id) { id name url } }", false, readProject},
      {"query($id: String!) { team(id: $id) { id key states(first: 100) { nodes { id name type position } } } }",
       false, readTeam},
      {"mutation($input: WorkflowStateCreateInput!) { workflowStateCreate(input: $input) { success workflowState { "
       "id name type position } } }",
       true, createWorkflowState},
      {"mutation($input: IssueLabelCreateInput!) { issueLabelCreate(input: $input) { success } }", true,
       createLabelOp},
      {"query { teams(first: 50) { nodes { id key name } } }", false, listTeams},
      {"mutation($input: IssueCreateInput!) { issueCreate(input: $input) { issue { identifier url } } }", true,
       createIssueOp},
      {ops::kUpdateDescription, true, setIssueDescription},
      {"query($id: String!) { issue(id: $id) { id identifier team { id key } labels { nodes { name } } } }", false,
       readIssueForRouting},
      {"query($id: String!) { project(id: $id) { id name status { name } teams { nodes { key } } } }", false,
       readProjectForPlanning},
      {"query($after: String) { agentSessions(first: 50, after: $after) { nodes { id status createdAt appUser { id } "
       "issue { id identifier team { id key } labels { nodes { name } } } } pageInfo { hasNextPage endCursor } } }",
       false, listAgentSessions},
      {ops::kUpdateAgentSession, true, updateAgentSession},
  };
  return ops;
}

}  // namespace

std::span<const Operation> Operations() { return table(); }

}  // namespace kep::sandbox::server
