// Control endpoints for the relay and GitHub sides: machine tokens, device approval, the
// repo registry, the dashboard report, events, leases and pull requests. The relay's side
// reads and writes the real relay's store, as its admin would.

#include <httplib.h>

#include "kep/base/text.h"
#include "kep/protocol/json.h"
#include "relay/store/crypto.h"
#include "sandbox/server/control.h"
#include "sandbox/server/core.h"
#include "sandbox/server/github.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/relay_host.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/webhooks_out.h"

namespace kep::sandbox::server {
namespace {

namespace st = relayd::store;

// The relay's times (Unix milliseconds) as the control answers show them.
std::string isoTime(st::Millis ms) {
  return text::rfc3339(std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)));
}

// A store call's failure as the control endpoint's answer.
template <class T>
bool failed(const Result<T>& r, httplib::Response& res) {
  if (r) return false;
  replyError(res, 503, "the relay's store: " + r.error().message());
  return true;
}

// The registration as `kep init` and `kep check` see it, with the hook GitHub posts to.
json hookJson(RelayHost& relay, const st::Repo& r) {
  return json::parse(protocol::toJSON(relay.service().hookOf(r)).dump());
}

void tokenRoutes(httplib::Server& http, Core& core) {
  // A machine signed in without the device page, as if its person had approved it; with a
  // machine name and repo it has also said hello (without a team: registering the repository
  // is /sandbox/repos's, as it is `kep init`'s).
  http.Post("/sandbox/tokens", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              RelayHost& relay = core.relay();
              auto who = relay.principal();
              if (failed(who, res)) return;
              auto signed_in = relay.service().signInMachine(who->second, relayd::service::nowMillis());
              if (failed(signed_in, res)) return;
              const std::string machine = str(*body, "machine"), repo = str(*body, "repo");
              if (!machine.empty() || !repo.empty()) {
                auto said = relay.store().hello(signed_in->machine_id, machine, repo, "", "", relayd::service::nowMillis());
                if (failed(said, res)) return;
              }
              // A machine of a repository stands for a running `kep start`: connected, so work
              // for it is not announced as waiting for a machine to come online.
              if (!repo.empty()) {
                auto polled = relay.store().touchMachine(signed_in->machine_id, relayd::service::nowMillis(), true, 0);
                if (failed(polled, res)) return;
              }
              auto p = relay.store().authenticate(relayd::crypto::sha256Hex(signed_in->token));
              if (failed(p, res)) return;
              if (!*p) return replyError(res, 500, "the new machine is not signed in");
              auto me = relay.service().meOf(**p);
              if (failed(me, res)) return;
              replyJSON(res, 200, {{"token", signed_in->token}, {"me", json::parse(protocol::toJSON(*me).dump())}});
            }));

  // The relay suspends people, not single machines: the token's person and every machine of
  // theirs. The token travels in the body, never in the path, so it stays out of request logs.
  http.Post("/sandbox/tokens/suspend", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const bool suspend = !body->contains("suspended") || (*body)["suspended"] == true;
              RelayHost& relay = core.relay();
              auto p = relay.store().authenticate(relayd::crypto::sha256Hex(str(*body, "token")));
              if (failed(p, res)) return;
              if (!*p) return replyError(res, 404, "no such token");
              auto changed = relay.store().setSuspended((*p)->person.email, suspend);
              if (failed(changed, res)) return;
              replyJSON(res, 200, {{"suspended", suspend}});
            }));

  for (const char* outcome : {"approve", "deny"}) {
    http.Post(std::string("/sandbox/device/") + outcome,
              guarded(core, [&core, outcome](const httplib::Request& req, httplib::Response& res) {
                auto body = bodyObject(req, res);
                if (!body) return;
                auto decided = core.relay().decideDevice(str(*body, "userCode"), outcome);
                if (!decided) return replyError(res, 404, decided.error().message());
                replyJSON(res, 200,
                          {{"userCode", *decided}, {"status", std::string(outcome) == "approve" ? "approved" : "denied"}});
              }));
  }
}

void registryRoutes(httplib::Server& http, Core& core) {
  // A repository registered as `kep init` does, and (unless "verified" is false) GitHub's
  // webhook added to it as the wizard tells its person to: GitHub pings it, which verifies it.
  http.Post("/sandbox/repos", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              RelayHost& relay = core.relay();
              auto who = relay.principal();
              if (failed(who, res)) return;
              // The relay's own registration: the same checks and normalising as POST /v1/repos.
              protocol::RepoRegistration reg;
              reg.Repo = str(*body, "repo");
              reg.Alias = str(*body, "alias");
              reg.Description = str(*body, "description");
              reg.Teams = strList(*body, "teams");
              reg.DefaultFor = strList(*body, "defaultFor");
              auto registered = relay.service().registerRepository(who->first, reg, true);
              if (registered.status != 200) return replyError(res, registered.status, registered.problem);
              const st::Repo& entry = registered.repo;
              const std::string url = core.baseURL() + "/webhooks/github/" + entry.name;
              std::int64_t ping = 0;
              if (body->value("verified", true)) {
                core.write([&](World& w) {
                  std::erase_if(w.githubHooks, [&](const GitHubHook& h) { return h.url == url; });
                  GitHubHook hook{w.nextHookId++, entry.name, url, entry.secret};
                  w.githubHooks.push_back(hook);
                  ping = queueGitHubWebhook(w, hook, "ping", githubPingPayload(hook));
                });
                awaitDeliveries(core, {ping});
              }
              // Read again: the ping has verified it meanwhile.
              auto now = relay.store().repo(who->first, entry.name);
              if (failed(now, res)) return;
              replyJSON(res, 200, hookJson(relay, now->value_or(entry)));
            }));

  // The registration as a machine sees it, webhook secret included.
  http.Get("/sandbox/repos/([^/]+)/([^/]+)", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
             const std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
             RelayHost& relay = core.relay();
             auto who = relay.principal();
             if (failed(who, res)) return;
             auto entry = relay.store().repo(who->first, repo);
             if (failed(entry, res)) return;
             if (!*entry) return replyError(res, 404, "no registered repo " + repo);
             replyJSON(res, 200, hookJson(relay, **entry));
           }));

  // The machines' last status reports, oldest first; `latest` is the newest.
  http.Get("/sandbox/status", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             RelayHost& relay = core.relay();
             auto machines = relay.store().machines(0, false);
             if (failed(machines, res)) return;
             std::vector<std::pair<st::Millis, json>> found;
             for (const st::MachineView& m : *machines) {
               if (m.status_body.empty()) continue;
               json report = json::parse(m.status_body, nullptr, false);
               if (report.is_discarded()) continue;
               found.emplace_back(m.machine.last_seen, json{{"machine", m.machine.name}, {"report", report}});
             }
             std::stable_sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
             json reports = json::array();
             for (auto& [at, r] : found) {
               r["at"] = isoTime(at);
               reports.push_back(r);
             }
             replyJSON(res, 200, {{"latest", reports.empty() ? json(nullptr) : reports.back()["report"]}, {"reports", reports}});
           }));

  // Every event the relay handed out after `after`, oldest first, each with the repository of
  // the machine it went to.
  http.Get("/sandbox/events", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
             auto after = text::parseInt(req.has_param("after") ? req.get_param_value("after") : "0");
             if (!after) return replyError(res, 400, "after must be a decimal number");
             RelayHost& relay = core.relay();
             auto machines = relay.store().machines(0, true);
             if (failed(machines, res)) return;
             std::map<st::Id, std::string> repo_of;
             for (const st::MachineView& m : *machines) repo_of[m.machine.id] = m.machine.repo;
             auto events = relay.store().lastEvents(0, 100000);
             if (failed(events, res)) return;
             json list = json::array();
             for (const st::EventRow& e : *events) {
               if (e.id <= *after) continue;
               json item = json::parse(e.body, nullptr, false);
               if (!item.is_object()) item = json::object();
               item["id"] = e.id;
               if (!repo_of[e.machine_id].empty()) item["deliveredTo"] = repo_of[e.machine_id];
               list.push_back(item);
             }
             replyJSON(res, 200, {{"events", list}});
           }));

  http.Get("/sandbox/leases", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             RelayHost& relay = core.relay();
             auto who = relay.principal();
             if (failed(who, res)) return;
             auto leases = relay.store().leases(who->first);
             if (failed(leases, res)) return;
             json list = json::array();
             for (const st::LeaseView& l : *leases) {
               list.push_back({{"ref", l.ref}, {"holder", l.machine_name}, {"at", isoTime(l.granted_at)}});
             }
             replyJSON(res, 200, {{"leases", list}});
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
                // GitHub tells the relay through the repository's webhook; the relay tells kep.
                queued = queueGitHubWebhooks(w, repo, "pull_request", githubMergedPayload(*pr, base));
                return json{{"number", pr->number}, {"branch", head}, {"repo", repo}};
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
    if (!core.hasRelay()) return replyError(res, 503, "the sandbox is still starting");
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
