// Control endpoints for the Linear side: teams, issues, relations, projects, delegation,
// prompts, stops and comments.

#include <httplib.h>

#include <algorithm>

#include "kep/base/text.h"
#include "kep/statemachine/tables.h"
#include "sandbox/server/control.h"
#include "sandbox/server/core.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/issues.h"
#include "sandbox/server/webhooks_out.h"

namespace kep::sandbox::server {
namespace {

using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;

json teamJson(const Team& t) {
  json states = json::array();
  for (const auto& s : t.states) {
    states.push_back({{"id", s.id}, {"name", s.name}, {"type", s.type}, {"position", s.position}});
  }
  return {{"id", t.id}, {"key", t.key}, {"name", t.name}, {"states", states}, {"canCreateStates", t.canCreateStates}};
}

// Runs `act` on the issue named in the path; answers 404 when there is none. Webhooks `act`
// queued are sent before the answer, which lists them under `webhooks`.
void withIssue(Core& core, const httplib::Request& req, httplib::Response& res,
               const std::function<Result<json>(World&, Issue&)>& act) {
  const std::string ref = req.matches[1];
  std::vector<std::int64_t> queued;
  std::optional<Result<json>> out = core.write([&](World& w) -> std::optional<Result<json>> {
    Issue* issue = w.issue(ref);
    if (issue == nullptr) return std::nullopt;
    const std::int64_t first = w.nextOutgoingId;
    auto acted = act(w, *issue);
    for (std::int64_t id = first; id < w.nextOutgoingId; ++id) queued.push_back(id);
    return acted;
  });
  if (!out) return replyError(res, 404, "no issue " + ref);
  if (!*out) return replyError(res, 409, out->error().message());
  json answer = **out;
  if (!queued.empty() && answer.is_object()) answer["webhooks"] = awaitDeliveries(core, queued);
  replyJSON(res, 200, answer);
}

// The issue's agent session that prompts and stops go to: its newest.
Result<AgentSession*> sessionOf(World& w, Issue& issue) {
  AgentSession* s = w.latestSession(issue);
  if (s == nullptr) return failf("{} has no agent session: delegate it first", issue.identifier);
  return s;
}

// Moves the project to a status and queues Linear's `Project` update; the webhook's id or 0.
std::int64_t moveProject(World& w, Project& p, const std::string& status, const std::string& base) {
  const std::string old = p.status;
  p.status = status;
  return queueProjectStatus(w, p, old, base);
}

void teamRoutes(httplib::Server& http, Core& core) {
  http.Post("/sandbox/teams", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string key = text::upper(str(*body, "key"));
              if (key.empty() || !std::all_of(key.begin(), key.end(), [](char c) { return c >= 'A' && c <= 'Z'; })) {
                return replyError(res, 400, "a team key is letters only, such as VEL");
              }
              const std::string name = str(*body, "name").empty() ? key : str(*body, "name");
              const bool labels = !body->contains("labels") || (*body)["labels"] == true;
              const bool can_create = !body->contains("canCreateStates") || (*body)["canCreateStates"] == true;
              auto team = core.write([&](World& w) -> Result<json> {
                if (w.teamByKey(key) != nullptr) return failf("team {} exists already", key);
                Team t = makeTeam(key, name, strList(*body, "omitStates"));
                t.canCreateStates = can_create;
                w.teams.push_back(t);
                if (labels) {
                  for (const auto& spec : statemachine::Labels()) w.ensureWorkspaceLabel(spec.Name);
                }
                return teamJson(w.teams.back());
              });
              if (!team) return replyError(res, 409, team.error().message());
              replyJSON(res, 200, *team);
            }));

  http.Get("/sandbox/teams", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             replyJSON(res, 200, core.read([](World& w) {
               json list = json::array();
               for (const Team& t : w.teams) list.push_back(teamJson(t));
               return json{{"teams", list}};
             }));
           }));
}

void issueRoutes(httplib::Server& http, Core& core) {
  http.Post("/sandbox/issues", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              NewIssue spec{str(*body, "title"),  str(*body, "description"), str(*body, "state"),
                            strList(*body, "labels"), str(*body, "project"),   strList(*body, "blockedBy")};
              const std::string key = text::upper(str(*body, "team"));
              const std::string base = core.baseURL();
              auto made = core.write([&](World& w) -> Result<json> {
                Team* team = key.empty() && w.teams.size() == 1 ? &w.teams.front() : w.teamByKey(key);
                if (team == nullptr) return failf("no team {}", key.empty() ? "given" : key);
                auto issue = createIssue(w, *team, spec);
                if (!issue) return fail(issue.error());
                return issueDetail(w, **issue, base);
              });
              if (!made) return replyError(res, 400, made.error().message());
              replyJSON(res, 200, *made);
            }));

  http.Get("/sandbox/issues", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             replyJSON(res, 200, core.read([](World& w) {
               json list = json::array();
               for (const Issue& i : w.issues) {
                 const WorkflowState* s = w.stateById(i.stateId);
                 list.push_back({{"identifier", i.identifier},
                                 {"title", i.title},
                                 {"state", s != nullptr ? s->name : ""},
                                 {"labels", w.labelNames(i)}});
               }
               return json{{"issues", list}};
             }));
           }));

  http.Get("/sandbox/issues/([^/]+)", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
             const std::string base = core.baseURL();
             withIssue(core, req, res, [&](World& w, Issue& i) -> Result<json> { return issueDetail(w, i, base); });
           }));

  http.Post("/sandbox/issues/([^/]+)/state",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string name = str(*body, "state");
              const std::string base = core.baseURL();
              withIssue(core, req, res, [&](World& w, Issue& i) -> Result<json> {
                Team* team = w.teamOf(i);
                WorkflowState* s = team != nullptr ? w.stateByName(*team, name) : nullptr;
                if (s == nullptr) return failf("team has no workflow state {}", text::quote(name));
                i.stateId = s->id;
                return issueDetail(w, i, base);
              });
            }));

  http.Post("/sandbox/issues/([^/]+)/labels",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string base = core.baseURL();
              withIssue(core, req, res, [&](World& w, Issue& i) -> Result<json> {
                for (const auto& name : strList(*body, "add")) {
                  const std::string id = w.ensureWorkspaceLabel(name).id;
                  if (std::find(i.labelIds.begin(), i.labelIds.end(), id) == i.labelIds.end()) {
                    i.labelIds.push_back(id);
                  }
                }
                for (const auto& name : strList(*body, "remove")) {
                  std::erase_if(i.labelIds, [&](const std::string& id) {
                    const Label* l = w.labelById(id);
                    return l != nullptr && l->name == name;
                  });
                }
                return issueDetail(w, i, base);
              });
            }));

  http.Post("/sandbox/relations", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              auto added = core.write(
                  [&](World& w) { return addBlocks(w, str(*body, "blocker"), str(*body, "blocked")); });
              if (!added) return replyError(res, 400, added.error().message());
              replyJSON(res, 200, json::object());
            }));
}

void sessionRoutes(httplib::Server& http, Core& core) {
  http.Post("/sandbox/issues/([^/]+)/delegate",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              const std::string base = core.baseURL();
              withIssue(core, req, res, [&](World& w, Issue& i) -> Result<json> {
                AgentSession s{newUUID(), i.id, "pending", nowText(), {}};
                w.sessions.push_back(s);
                queueSessionCreated(w, i, s, base);
                return json{{"agentSessionId", s.id}};
              });
            }));

  http.Post("/sandbox/issues/([^/]+)/prompt",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string text_in = str(*body, "text");
              if (text_in.empty()) return replyError(res, 400, "a prompt needs text");
              const std::string base = core.baseURL();
              withIssue(core, req, res, [&](World& w, Issue& i) -> Result<json> {
                auto s = sessionOf(w, i);
                if (!s) return fail(s.error());
                queueSessionPrompted(w, i, **s, text_in, "", base);
                w.activities.push_back(Activity{newUUID(), (*s)->id, nowText(),
                                                json{{"type", "prompt"}, {"body", text_in}}, false});
                return json{{"agentSessionId", (*s)->id}};
              });
            }));

  http.Post("/sandbox/issues/([^/]+)/stop",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              const std::string base = core.baseURL();
              withIssue(core, req, res, [&](World& w, Issue& i) -> Result<json> {
                auto s = sessionOf(w, i);
                if (!s) return fail(s.error());
                queueSessionPrompted(w, i, **s, "", "stop", base);
                (*s)->status = "stopped";
                return json{{"agentSessionId", (*s)->id}};
              });
            }));

  http.Post("/sandbox/issues/([^/]+)/comments",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string text_in = str(*body, "body");
              if (text_in.empty()) return replyError(res, 400, "a comment needs a body");
              const std::string author = str(*body, "author").empty() ? "owner" : str(*body, "author");
              const std::string base = core.baseURL();
              withIssue(core, req, res, [&](World& w, Issue& i) -> Result<json> {
                w.comments.push_back(Comment{newUUID(), i.id, text_in, author, nowText()});
                queueCommentCreated(w, i, w.comments.back(), base);
                return json{{"commentId", w.comments.back().id}};
              });
            }));
}

// Moves the project to the status; the webhook Linear sends for it is delivered before the
// answer.
void moveProjectTo(Core& core, const std::string& id, const std::string& status, httplib::Response& res) {
  const std::string base = core.baseURL();
  std::int64_t queued = 0;
  auto out = core.write([&](World& w) -> std::optional<json> {
    Project* p = w.project(id);
    if (p == nullptr) return std::nullopt;
    queued = moveProject(w, *p, status, base);
    return json{{"id", p->id}, {"status", p->status}};
  });
  if (!out) return replyError(res, 404, "no project " + id);
  if (queued != 0) (*out)["webhooks"] = awaitDeliveries(core, {queued});
  replyJSON(res, 200, *out);
}

void projectRoutes(httplib::Server& http, Core& core) {
  http.Post("/sandbox/projects", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string name = str(*body, "name");
              if (name.empty()) return replyError(res, 400, "a project needs a name");
              const std::string base = core.baseURL();
              json out = core.write([&](World& w) {
                Project p{newUUID(), name, str(*body, "description"), strList(*body, "teams"), "Backlog"};
                w.projects.push_back(p);
                return json{{"id", p.id}, {"name", p.name}, {"url", projectURL(base, p)}, {"teams", p.teams}};
              });
              replyJSON(res, 200, out);
            }));

  // Planning moves the project to Planned: Linear's `Project` webhook tells the relay.
  http.Post("/sandbox/projects/([^/]+)/plan",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              moveProjectTo(core, req.matches[1], "Planned", res);
            }));

  http.Post("/sandbox/projects/([^/]+)/status",
            guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string status = str(*body, "status");
              if (status.empty()) return replyError(res, 400, "a project status needs a name, such as Planned");
              moveProjectTo(core, req.matches[1], status, res);
            }));
}

}  // namespace

void addControlLinearRoutes(httplib::Server& http, Core& core) {
  teamRoutes(http, core);
  issueRoutes(http, core);
  sessionRoutes(http, core);
  projectRoutes(http, core);
}

}  // namespace kep::sandbox::server
