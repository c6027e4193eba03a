// The pages behind the addresses the sandbox hands out (a pull request's html_url, a
// project's url), so a person following one from kep's output finds what it names.

#include <httplib.h>

#include "kep/base/text.h"
#include "sandbox/server/control.h"
#include "sandbox/server/core.h"
#include "sandbox/server/github.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/issues.h"

namespace kep::sandbox::server {

void addControlPageRoutes(httplib::Server& http, Core& core) {
  http.Get("/sandbox/pulls/([^/]+)/([^/]+)/([0-9]+)",
           guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
             const std::string repo = std::string(req.matches[1]) + "/" + std::string(req.matches[2]);
             const auto number = text::parseInt(std::string(req.matches[3]));
             const std::string base = core.baseURL();
             // Read without counting: looking at the page must not change what kep reads next.
             auto pr = core.read([&](World& w) -> std::optional<json> {
               PullRequest* p = number && *number < 1'000'000'000 ? w.pull(repo, static_cast<int>(*number)) : nullptr;
               if (p == nullptr) return std::nullopt;
               json out = pullJson(*p, base, false, nullptr);
               out["repo"] = p->repo;
               return out;
             });
             if (!pr) return replyError(res, 404, "no pull request " + repo + "#" + std::string(req.matches[3]));
             replyJSON(res, 200, *pr);
           }));

  http.Get("/sandbox/projects/([^/]+)", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
             const std::string id = req.matches[1];
             const std::string base = core.baseURL();
             auto project = core.read([&](World& w) -> std::optional<json> {
               Project* p = w.project(id);
               if (p == nullptr) return std::nullopt;
               return json{{"id", p->id},
                           {"name", p->name},
                           {"description", p->description},
                           {"teams", p->teams},
                           {"url", projectURL(base, *p)}};
             });
             if (!project) return replyError(res, 404, "no project " + id);
             replyJSON(res, 200, *project);
           }));
}

}  // namespace kep::sandbox::server
