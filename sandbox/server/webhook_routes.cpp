// The GitHub webhook a registered repo's hook URL points at: a signed ping marks the repo
// verified, a merged pull request becomes a `merged` event for that repo's machines.

#include <httplib.h>

#include "kep/base/text.h"
#include "sandbox/server/core.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/ids.h"
#include "sandbox/server/routes.h"

namespace kep::sandbox::server {

void addWebhookRoute(httplib::Server& http, Core& core) {
  http.Post("/sandbox/webhooks/github", [&core](const httplib::Request& req, httplib::Response& res) {
    auto payload = json::parse(req.body, nullptr, false);
    if (payload.is_discarded() || !payload.is_object()) return replyError(res, 400, "the payload is not JSON");
    std::string repo;
    if (auto r = payload.find("repository"); r != payload.end() && r->is_object()) repo = str(*r, "full_name");
    const std::string event = req.get_header_value("X-GitHub-Event");
    const std::string signature = req.get_header_value("X-Hub-Signature-256");

    // The signature is checked before anything in the payload is believed.
    auto outcome = core.write([&](World& w) -> std::pair<int, std::string> {
      RepoRec* r = w.repo(repo);
      if (r == nullptr || r->secret.empty()) return {404, "no registered repo " + repo};
      if (!constantTimeEqual(signature, "sha256=" + hmacSha256Hex(r->secret, req.body))) {
        return {401, "bad signature"};
      }
      if (event == "ping") {
        r->verified = true;
        return {200, "verified"};
      }
      if (event == "pull_request" && str(payload, "action") == "closed") {
        const json& pr = payload["pull_request"];
        if (pr.is_object() && pr.value("merged", false) && pr.contains("head")) {
          w.addEvent({{"kind", "merged"}, {"branch", str(pr["head"], "ref")}, {"repo", r->repo}}, r->repo);
          return {200, "merged"};
        }
      }
      return {200, "ignored"};
    });
    if (outcome.first != 200) return replyError(res, outcome.first, outcome.second);
    replyJSON(res, 200, {{"result", outcome.second}});
  });
}

}  // namespace kep::sandbox::server
