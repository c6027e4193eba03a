// Control endpoints for the relay and GitHub sides: machine tokens, device approval, the
// repo registry, the dashboard report, events, leases and pull requests.

#include <httplib.h>

#include "kep/base/text.h"
#include "sandbox/server/control.h"
#include "sandbox/server/core.h"
#include "sandbox/server/github.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/records.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/webhooks_out.h"

namespace kep::sandbox::server {
namespace {

void tokenRoutes(httplib::Server& http, Core& core) {
  http.Post("/sandbox/tokens", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              json out = core.write([&](World& w) {
                const std::string token = mintToken(w, str(*body, "machine"), str(*body, "repo"));
                return json{{"token", token}, {"me", meJson(w, w.tokens.back())}};
              });
              replyJSON(res, 200, out);
            }));

  // The token travels in the body, never in the path, so it stays out of request logs.
  http.Post("/sandbox/tokens/suspend", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string hash = sha256Hex(str(*body, "token"));
              const bool suspend = !body->contains("suspended") || (*body)["suspended"] == true;
              const bool found = core.write([&](World& w) {
                TokenRec* t = w.tokenByHash(hash);
                if (t != nullptr) t->suspended = suspend;
                return t != nullptr;
              });
              if (!found) return replyError(res, 404, "no such token");
              replyJSON(res, 200, {{"suspended", suspend}});
            }));

  for (const char* outcome : {"approve", "deny", "expire"}) {
    http.Post(std::string("/sandbox/device/") + outcome,
              guarded(core, [&core, outcome](const httplib::Request& req, httplib::Response& res) {
                auto body = bodyObject(req, res);
                if (!body) return;
                const std::string code = text::upper(str(*body, "userCode"));
                const std::string status = std::string(outcome) == "approve" ? "approved"
                                           : std::string(outcome) == "deny"  ? "denied"
                                                                              : "expired";
                auto changed = core.write([&](World& w) -> Result<std::string> {
                  DeviceRec* target = nullptr;
                  int pending = 0;
                  for (DeviceRec& d : w.devices) {
                    if (d.status != "pending") continue;
                    ++pending;
                    if (code.empty() || d.userCode == code) target = &d;
                  }
                  if (code.empty() && pending > 1) return failf("several sign-ins wait: name the userCode");
                  if (target == nullptr) return failf("no sign-in waits{}", code.empty() ? "" : " for " + code);
                  target->status = status;
                  return target->userCode;
                });
                if (!changed) return replyError(res, 404, changed.error().message());
                replyJSON(res, 200, {{"userCode", *changed}, {"status", status}});
              }));
  }

  http.Get("/sandbox/device", guarded(core, [](const httplib::Request& req, httplib::Response& res) {
             const std::string code = req.get_param_value("code");
             res.set_content("kep-sandbox sign-in " + code +
                                 "\nApprove it with: kep-sandbox approve " + code +
                                 "\n(or POST {\"userCode\": \"" + code + "\"} to /sandbox/device/approve)\n",
                             "text/plain");
           }));
}

void registryRoutes(httplib::Server& http, Core& core) {
  http.Post("/sandbox/repos", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string repo = str(*body, "repo");
              if (repo.find('/') == std::string::npos) return replyError(res, 400, "repo must be owner/name");
              json hook = core.write([&](World& w) {
                RepoRec* r = w.repo(repo);
                if (r == nullptr) {
                  w.repos.push_back(RepoRec{repo, "", "", newSecret(20), {}, {}, false});
                  r = &w.repos.back();
                }
                r->alias = text::lower(str(*body, "alias"));
                r->description = str(*body, "description");
                r->teams = strList(*body, "teams");
                r->defaultFor = strList(*body, "defaultFor");
                if (body->contains("verified")) r->verified = (*body)["verified"] == true;
                return repoHookJson(*r, core.baseURL());
              });
              replyJSON(res, 200, hook);
            }));

  // The registration as a machine sees it, webhook secret included: what a GitHub stand-in
  // needs to sign a delivery (`kep-sandbox github ping`).
  http.Get("/sandbox/repos/([^/]+)/([^/]+)", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
             const std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
             auto hook = core.read([&](World& w) -> std::optional<json> {
               const RepoRec* r = w.repo(repo);
               if (r == nullptr) return std::nullopt;
               return repoHookJson(*r, core.baseURL());
             });
             if (!hook) return replyError(res, 404, "no registered repo " + repo);
             replyJSON(res, 200, *hook);
           }));

  http.Get("/sandbox/status", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             replyJSON(res, 200, core.read([](World& w) {
               json reports = json::array();
               for (const StatusRec& s : w.statuses) {
                 reports.push_back({{"machine", s.machine}, {"at", s.at}, {"report", s.report}});
               }
               return json{{"latest", w.statuses.empty() ? json(nullptr) : w.statuses.back().report},
                           {"reports", reports}};
             }));
           }));

  http.Get("/sandbox/events", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
             auto after = text::parseInt(req.has_param("after") ? req.get_param_value("after") : "0");
             if (!after) return replyError(res, 400, "after must be a decimal number");
             replyJSON(res, 200, core.read([&](World& w) {
               json list = json::array();
               for (const EventRec& e : w.events) {
                 if (e.id <= *after) continue;
                 json item = e.wire;
                 if (!e.forRepo.empty()) item["deliveredTo"] = e.forRepo;
                 list.push_back(item);
               }
               return json{{"events", list}};
             }));
           }));

  http.Get("/sandbox/leases", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             replyJSON(res, 200, core.read([](World& w) {
               json list = json::array();
               for (const LeaseRec& l : w.leases) list.push_back({{"ref", l.ref}, {"holder", l.holder}, {"at", l.at}});
               return json{{"leases", list}};
             }));
           }));
}

// The pull request a control request names: {repo, number}, or {issue} for the open one
// whose branch starts with the issue's identifier.
PullRequest* namedPull(World& w, const json& body) {
  const std::string repo = str(body, "repo");
  if (auto n = body.find("number"); n != body.end() && n->is_number_integer()) {
    for (PullRequest& pr : w.pulls) {
      if (pr.number == n->get<int>() && (repo.empty() || text::lower(pr.repo) == text::lower(repo))) return &pr;
    }
    return nullptr;
  }
  const std::string prefix = text::lower(str(body, "issue"));
  if (prefix.empty()) return nullptr;
  for (PullRequest& pr : w.pulls) {
    if (pr.state != "open" || (!repo.empty() && text::lower(pr.repo) != text::lower(repo))) continue;
    if (pr.head == prefix || text::startsWith(pr.head, prefix + "-")) return &pr;
  }
  return nullptr;
}

void pullRoutes(httplib::Server& http, Core& core) {
  http.Get("/sandbox/pulls", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             const std::string base = core.baseURL();
             replyJSON(res, 200, core.read([&](World& w) {
               json list = json::array();
               for (const PullRequest& pr : w.pulls) {
                 json item = pullJson(pr, base, false, nullptr);
                 item["repo"] = pr.repo;
                 item["nullReads"] = pr.nullReads;
                 list.push_back(item);
               }
               return json{{"pulls", list}};
             }));
           }));

  http.Post("/sandbox/pulls", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string repo = str(*body, "repo");
              if (repo.find('/') == std::string::npos) return replyError(res, 400, "repo must be owner/name");
              auto made = openPull(core, repo, str(*body, "head"), str(*body, "base"), str(*body, "title"),
                                   str(*body, "body"));
              if (!made) return replyError(res, 422, made.error().message());
              replyJSON(res, 200, *made);
            }));

  http.Post("/sandbox/pulls/merge", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string base = core.baseURL();
              std::vector<std::int64_t> queued;
              auto out = core.write([&](World& w) -> Result<json> {
                PullRequest* pr = namedPull(w, *body);
                if (pr == nullptr) return failf("no such open pull request");
                if (pr->state != "open") return failf("pull request #{} is not open", pr->number);
                pr->state = "closed";
                pr->mergedAt = nowText();
                // Linear's GitHub integration closes the issue the branch belongs to.
                const std::string head = pr->head;
                const std::string repo = pr->repo;
                const auto dash = head.find('-', head.find('-') + 1);
                if (Issue* issue = w.issue(head.substr(0, dash))) {
                  if (Team* team = w.teamOf(*issue)) {
                    for (const auto& s : team->states) {
                      if (s.type == "completed") {
                        issue->stateId = s.id;
                        break;
                      }
                    }
                  }
                }
                queued = queueGitHubWebhooks(w, repo, "pull_request", githubMergedPayload(*pr, base));
                const auto& e = w.addEvent({{"kind", "merged"}, {"branch", head}, {"repo", repo}}, repo);
                return json{{"event", e.wire}};
              });
              if (!out) return replyError(res, 404, out.error().message());
              if (!queued.empty()) (*out)["webhooks"] = awaitDeliveries(core, queued);
              replyJSON(res, 200, *out);
            }));

  http.Post("/sandbox/pulls/mergeable", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              auto out = core.write([&](World& w) -> Result<json> {
                PullRequest* pr = namedPull(w, *body);
                if (pr == nullptr) return failf("no such pull request");
                if (auto m = body->find("mergeable"); m != body->end()) {
                  if (m->is_null()) {
                    pr->mergeable = -1;
                  } else if (m->is_boolean()) {
                    pr->mergeable = m->get<bool>() ? 1 : 0;
                  } else {
                    return failf("mergeable is true, false or null");
                  }
                }
                if (body->contains("mergeableState")) pr->mergeableState = str(*body, "mergeableState");
                if (auto n = body->find("nullReads"); n != body->end() && n->is_number_integer()) {
                  pr->nullReads = std::max(0, n->get<int>());
                }
                return json{{"number", pr->number},
                            {"repo", pr->repo},
                            {"mergeable", pr->mergeable < 0 ? json(nullptr) : json(pr->mergeable == 1)},
                            {"mergeableState", pr->mergeableState},
                            {"nullReads", pr->nullReads}};
              });
              if (!out) return replyError(res, 400, out.error().message());
              replyJSON(res, 200, *out);
            }));
}

}  // namespace

std::function<void(const httplib::Request&, httplib::Response&)> guarded(
    Core& core, std::function<void(const httplib::Request&, httplib::Response&)> handler) {
  return [&core, handler = std::move(handler)](const httplib::Request& req, httplib::Response& res) {
    const std::string& want = core.options().controlToken;
    if (!want.empty() && !constantTimeEqual(bearerToken(req), want)) {
      return replyError(res, 401, "control endpoints need the sandbox's control token");
    }
    if (req.method == "POST" && !text::startsWith(text::lower(req.get_header_value("Content-Type")),
                                                  "application/json")) {
      return replyError(res, 415, "control requests are JSON (Content-Type: application/json)");
    }
    handler(req, res);
  };
}

void addControlRoutes(httplib::Server& http, Core& core) {
  addControlLinearRoutes(http, core);
  tokenRoutes(http, core);
  registryRoutes(http, core);
  pullRoutes(http, core);
  addControlFaultRoutes(http, core);
  addControlPageRoutes(http, core);
  addControlServiceRoutes(http, core);
}

}  // namespace kep::sandbox::server
