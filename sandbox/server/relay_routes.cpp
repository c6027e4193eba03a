// The relay's API under /v1/: device sign-in, who-am-I, hello, the event stream, leases,
// slice dispatch, the dashboard report, the repository registry and team set-up.

#include <algorithm>
#include <chrono>

#include <httplib.h>

#include "kep/base/text.h"
#include "sandbox/server/core.h"
#include "sandbox/server/faults.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/records.h"
#include "sandbox/server/routes.h"
#include "sandbox/server/routing.h"
#include "sandbox/server/team_setup.h"

namespace kep::sandbox::server {
namespace {

std::int64_t steadyMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// owner/name with plain characters on both sides of exactly one slash.
bool validRepoName(std::string_view repo) {
  const auto slash = repo.find('/');
  if (slash == std::string_view::npos || slash == 0 || slash + 1 == repo.size()) return false;
  if (repo.find('/', slash + 1) != std::string_view::npos) return false;
  const std::string_view owner = repo.substr(0, slash), name = repo.substr(slash + 1);
  if (owner == "." || owner == ".." || name == "." || name == "..") return false;
  return std::all_of(repo.begin(), repo.end(), [](char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '-' || c == '_' || c == '.' || c == '/';
  });
}

void deviceRoutes(httplib::Server& http, Core& core) {
  http.Post("/v1/device", [&core](const httplib::Request&, httplib::Response& res) {
    const Options& o = core.options();
    DeviceRec dev{newSecret(20), newUserCode(), "pending", 0,
                  steadyMs() + static_cast<std::int64_t>(o.deviceExpiresIn) * 1000};
    core.write([&](World& w) { w.devices.push_back(dev); });
    replyJSON(res, 200,
              {{"deviceCode", dev.deviceCode},
               {"userCode", dev.userCode},
               {"verificationUrl", core.baseURL() + "/sandbox/device?code=" + dev.userCode},
               {"interval", o.deviceInterval},
               {"expiresIn", o.deviceExpiresIn}});
  });

  http.Post("/v1/device/token", [&core](const httplib::Request& req, httplib::Response& res) {
    auto body = bodyObject(req, res);
    if (!body) return;
    const std::string code = str(*body, "deviceCode");
    json answer = core.write([&](World& w) -> json {
      auto it = std::find_if(w.devices.begin(), w.devices.end(), [&](const DeviceRec& d) {
        return !code.empty() && constantTimeEqual(d.deviceCode, code);
      });
      if (it == w.devices.end()) return {{"status", "expired"}};
      DeviceRec& dev = *it;
      dev.polls++;
      if (dev.status == "pending" && steadyMs() >= dev.expiresAtMs) dev.status = "expired";
      const int after = core.options().approveAfterPolls;
      if (dev.status == "pending" && after > 0 && dev.polls >= after) dev.status = "approved";
      if (dev.status == "pending") return {{"status", "pending"}};
      const std::string status = dev.status;
      w.devices.erase(it);  // a code answers its outcome once
      if (status != "approved") return {{"status", status}};
      const std::string token = mintToken(w, "", "");
      return {{"status", "approved"}, {"token", token}, {"me", meJson(w, w.tokens.back())}};
    });
    replyJSON(res, 200, answer);
  });
}

void sessionRoutes(httplib::Server& http, Core& core) {
  // A relay that is up says so here; `kep init` checks an address with it before signing in.
  http.Get("/healthz", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });

  http.Get("/v1/me", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    replyJSON(res, 200, core.read([&](World& w) { return meJson(w, *token); }));
  });

  http.Post("/v1/logout", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    core.write([&](World& w) {
      std::erase_if(w.tokens, [&](const TokenRec& t) { return t.hash == token->hash; });
      std::erase_if(w.leases, [&](const LeaseRec& l) { return l.holderHash == token->hash; });
    });
    replyJSON(res, 200, json::object());
  });

  http.Post("/v1/hello", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    auto body = bodyObject(req, res);
    if (!body) return;
    const std::string repo = str(*body, "repo");
    if (!repo.empty() && !validRepoName(repo)) {
      replyError(res, 400, "repo must be owner/name");
      return;
    }
    json me = core.write([&](World& w) {
      TokenRec* t = w.tokenByHash(token->hash);
      t->repo = repo;
      t->machine = str(*body, "machine");
      t->version = str(*body, "version");
      t->teamKey = str(*body, "teamKey");
      return meJson(w, *t);
    });
    replyJSON(res, 200, me);
  });

  http.Get("/v1/events", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    std::int64_t after = 0;
    if (req.has_param("after")) {
      auto parsed = text::parseInt(req.get_param_value("after"));
      if (!parsed) {
        replyError(res, 400, "after must be a decimal number");
        return;
      }
      after = *parsed;
    }
    const std::string repo = text::lower(token->repo);
    auto events = core.waitEvents(after, core.options().pollHold, [&](const EventRec& e) {
      return e.forRepo.empty() || repo.empty() || text::lower(e.forRepo) == repo;
    });
    replyJSON(res, 200, {{"events", events}});
  });
}

void leaseRoutes(httplib::Server& http, Core& core) {
  // The ref is one percent-encoded segment, decoded by the HTTP layer, so it may hold "/".
  http.Post("/v1/leases/(.+)", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    const std::string ref = req.matches[1];
    json lease = core.write([&](World& w) -> json {
      auto it = std::find_if(w.leases.begin(), w.leases.end(), [&](const LeaseRec& l) { return l.ref == ref; });
      if (it == w.leases.end()) {
        w.leases.push_back(LeaseRec{ref, token->machine, token->hash, nowText()});
        return {{"ref", ref}, {"granted", true}};
      }
      if (it->holderHash == token->hash) return {{"ref", ref}, {"granted", true}};
      const std::string holder = it->holder.empty() ? "another machine" : it->holder;
      return {{"ref", ref},
              {"granted", false},
              {"holder", holder},
              {"reason", fmt::format("{} is being built by {} since {}", ref, holder, it->at)}};
    });
    replyJSON(res, 200, lease);
  });

  http.Delete("/v1/leases/(.+)", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    const std::string ref = req.matches[1];
    std::string holder = core.write([&](World& w) -> std::string {
      auto it = std::find_if(w.leases.begin(), w.leases.end(), [&](const LeaseRec& l) { return l.ref == ref; });
      if (it == w.leases.end()) return "";
      // Only the holder may give a lease up; anyone else would steal the work.
      if (it->holderHash != token->hash) return it->holder.empty() ? "another machine" : it->holder;
      w.leases.erase(it);
      return "";
    });
    if (!holder.empty()) {
      replyError(res, 409, fmt::format("{} is held by {}", ref, holder));
      return;
    }
    replyJSON(res, 200, json::object());
  });
}

void dispatchRoutes(httplib::Server& http, Core& core) {
  http.Post("/v1/dispatch/(.+)", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    const std::string ref = req.matches[1];
    if (answerDispatchFault(core, ref, res)) return;
    json answer = core.write([&](World& w) -> json {
      Issue* issue = w.issue(ref);
      if (issue == nullptr) {
        return {{"ref", ref}, {"status", "unresolved"}, {"message", "There is no issue " + ref + " in Linear."}};
      }
      Route route = routeIssue(w, *issue);
      if (route.repo.empty()) return {{"ref", ref}, {"status", "unresolved"}, {"message", route.problem}};
      w.addEvent({{"kind", "delegated"}, {"issue", issue->identifier}, {"issueId", issue->id}}, route.repo);
      return {{"ref", ref},
              {"repo", route.repo},
              {"status", "dispatched"},
              {"message", fmt::format("{} goes to {} ({}).", issue->identifier, route.repo, route.how)}};
    });
    replyJSON(res, 200, answer);
  });
}

void registryRoutes(httplib::Server& http, Core& core) {
  http.Post("/v1/status", [&core](const httplib::Request& req, httplib::Response& res) {
    auto token = core.authenticate(req, res);
    if (!token) return;
    auto body = bodyObject(req, res);
    if (!body) return;
    if (!body->contains("jobs") || !(*body)["jobs"].is_array()) {
      replyError(res, 400, "a status report needs a jobs list");
      return;
    }
    core.write([&](World& w) {
      std::erase_if(w.statuses, [&](const StatusRec& s) { return s.machine == token->machine; });
      w.statuses.push_back(StatusRec{token->machine, nowText(), *body});
    });
    replyJSON(res, 200, json::object());
  });

  http.Get("/v1/repos", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!core.authenticate(req, res)) return;
    json repos = core.read([](World& w) {
      json list = json::array();
      for (const RepoRec& r : w.repos) list.push_back(repoInfoJson(r));
      return list;
    });
    replyJSON(res, 200, {{"repos", repos}});
  });

  http.Post("/v1/repos", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!core.authenticate(req, res)) return;
    auto body = bodyObject(req, res);
    if (!body) return;
    const std::string repo = str(*body, "repo");
    if (!validRepoName(repo)) {
      replyError(res, 400, "repo must be owner/name");
      return;
    }
    const std::string alias = text::lower(str(*body, "alias"));
    // A repository named like a domain (acme/example.com) has its name as its alias.
    if (!alias.empty() && (!text::isPlainIdentifier(text::join(text::split(alias, "."), "_")) || alias.front() == '.')) {
      replyError(res, 400, "the alias may hold only letters, digits, -, _ and .");
      return;
    }
    const std::string description = str(*body, "description");
    const auto teams = strList(*body, "teams");
    const auto defaults = strList(*body, "defaultFor");
    const bool lookup = alias.empty() && description.empty() && teams.empty() && defaults.empty();
    json hook = core.write([&](World& w) -> json {
      RepoRec* r = w.repo(repo);
      if (lookup) return repoHookJson(r != nullptr ? *r : RepoRec{repo, "", "", "", {}, {}, false}, core.baseURL());
      if (r == nullptr) {
        w.repos.push_back(RepoRec{repo, "", "", newSecret(20), {}, {}, false});
        r = &w.repos.back();
      }
      // Alias and description keep their value when left out; teams too. The defaults are
      // always the registration's own, so a registration without them drops every default.
      if (!alias.empty()) r->alias = alias;
      if (!description.empty()) r->description = description;
      if (!teams.empty()) r->teams = teams;
      r->defaultFor = defaults;
      return repoHookJson(*r, core.baseURL());
    });
    replyJSON(res, 200, hook);
  });

  http.Post("/v1/linear/setup", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!core.authenticate(req, res)) return;
    auto body = bodyObject(req, res);
    if (!body) return;
    const auto ids = strList(*body, "teamIds");
    json teams = core.write([&](World& w) {
      json list = json::array();
      for (const std::string& id : ids) list.push_back(setupTeam(w, id));
      return list;
    });
    replyJSON(res, 200, {{"teams", teams}});
  });

  http.Post("/v1/linear/mcp", [&core](const httplib::Request& req, httplib::Response& res) {
    if (!core.authenticate(req, res)) return;
    replyError(res, 501, "the sandbox has no Linear tool server; agents use /v1/linear/graphql");
  });
}

}  // namespace

void addRelayRoutes(httplib::Server& http, Core& core) {
  deviceRoutes(http, core);
  sessionRoutes(http, core);
  leaseRoutes(http, core);
  dispatchRoutes(http, core);
  registryRoutes(http, core);
}

}  // namespace kep::sandbox::server
