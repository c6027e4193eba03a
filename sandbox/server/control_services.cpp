// Control endpoints for Linear's and GitHub's outside faces: the agent app's settings and
// uninstall, GitHub repository hooks, and the webhooks sent so far (with redelivery).

#include <httplib.h>

#include "kep/base/text.h"
#include "sandbox/server/control.h"
#include "sandbox/server/core.h"
#include "sandbox/server/http_util.h"
#include "sandbox/server/webhooks_out.h"

namespace kep::sandbox::server {
namespace {

bool webURL(const std::string& url) {
  return text::startsWith(url, "http://") || text::startsWith(url, "https://");
}

// Registers three routes on the Linear app: reading its settings, pointing its webhook somewhere,
// and uninstalling it.
void linearAppRoutes(httplib::Server& http, Core& core) {
  // What a relay's settings need to talk to this Linear: the secrets included, as an admin
  // copies them from the application's page.
  http.Get("/sandbox/linear/app", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             // Read once, outside the world's lock, because the base URL has its own mutex; both
             // linearURL and apiURL are built from it and point at the same "/linear" prefix.
             const std::string base = core.baseURL();
             replyJSON(res, 200, core.read([&](World& w) {
               const LinearApp& app = w.linearApp;
               // webhookURL comes from the world rather than the app record, since setRelay and
               // POST /sandbox/linear/webhook both write it there.
               return json{{"clientId", app.clientId},
                           {"clientSecret", app.clientSecret},
                           {"webhookSecret", app.webhookSecret},
                           {"webhookId", app.webhookId},
                           {"webhookURL", w.linearWebhookURL},
                           {"installed", app.installed},
                           {"organizationId", w.identity.orgId},
                           {"appUserId", w.identity.appUserId},
                           {"linearURL", base + "/linear"},
                           {"apiURL", base + "/linear"}};
             }));
           }));

  // Replaces where Linear webhooks are sent and whether deliveries are signature-only; both values
  // are stored as given and echoed back.
  http.Post("/sandbox/linear/webhook", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string url = str(*body, "url");
              if (!url.empty() && !webURL(url)) return replyError(res, 400, "the webhook URL must start with http:// or https://");
              const bool signature_only = body->value("signatureOnly", false);
              // Goes through write so the change is saved to the state file and wakes any waiting
              // polls.
              core.write([&](World& w) {
                w.linearWebhookURL = url;
                w.linearSignatureOnly = signature_only;
              });
              replyJSON(res, 200, {{"webhookURL", url}, {"signatureOnly", signature_only}});
            }));

  // An admin removing the app from the workspace: its tokens stop working and the app's
  // webhook hears `OAuthApp` `revoked`, the last thing Linear sends it.
  http.Post("/sandbox/linear/uninstall", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
              // The installed check, the revoked webhook and the grant revocation all happen in
              // one write, so a second concurrent uninstall sees installed == false and gets the
              // 409.
              auto queued = core.write([&](World& w) -> Result<std::int64_t> {
                if (!w.linearApp.installed) return failf("the app is not installed");
                json p = linearEnvelope(w, "OAuthApp", "revoked");
                p["oauthClientId"] = w.linearApp.clientId;
                p["data"] = {{"id", w.linearApp.clientId}, {"organizationId", w.identity.orgId}};
                const std::int64_t id = queueLinearWebhook(w, std::move(p));
                // Every grant whose actor is "app" is marked revoked, already-revoked ones
                // included; grants with other actors are left alone.
                for (OAuthGrant& g : w.grants) {
                  if (g.actor == "app") g.revoked = true;
                }
                w.linearApp.installed = false;
                return id;
              });
              // The only failure the write returns is "not installed", reported as a 409 conflict.
              if (!queued) return replyError(res, 409, queued.error().message());
              json out = {{"installed", false}};
              // Waits on the delivery only after the write has released the lock.
              if (*queued != 0) out["webhooks"] = awaitDeliveries(core, {*queued});
              replyJSON(res, 200, out);
            }));
}

// Registers the routes that add and list GitHub repository hooks.
void githubHookRoutes(httplib::Server& http, Core& core) {
  // A person adding a webhook in the repository's settings; GitHub pings it at once.
  http.Post("/sandbox/github/hooks", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              const std::string repo = str(*body, "repo");
              // Only the presence of a '/' is checked, so "o/r/x" passes while "o" is rejected.
              if (repo.find('/') == std::string::npos) return replyError(res, 400, "repo must be owner/name");
              std::string url = str(*body, "url");
              if (url.empty()) url = core.baseURL() + "/webhooks/github/" + repo;
              if (!webURL(url)) return replyError(res, 400, "a hook needs a url (http:// or https://)");
              const std::string secret = str(*body, "secret");
              if (secret.empty()) return replyError(res, 400, "a hook needs the secret its receiver checks");
              // Filled in inside the write so the ping can be awaited after the lock is released.
              std::int64_t ping = 0;
              json out = core.write([&](World& w) {
                // The id is taken from nextHookId under the lock, so concurrent adds get distinct
                // ids. The hook is stored before its ping is queued.
                GitHubHook hook{w.nextHookId++, repo, url, secret};
                w.githubHooks.push_back(hook);
                ping = queueGitHubWebhook(w, hook, "ping", githubPingPayload(hook));
                return json{{"id", hook.id}, {"repo", hook.repo}, {"url", hook.url}};
              });
              out["webhooks"] = awaitDeliveries(core, {ping});
              replyJSON(res, 200, out);
            }));

  // Lists the hooks in the order they were added.
  http.Get("/sandbox/github/hooks", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             replyJSON(res, 200, core.read([](World& w) {
               json list = json::array();
               // The secret is left out of the listing.
               for (const GitHubHook& h : w.githubHooks) list.push_back({{"id", h.id}, {"repo", h.repo}, {"url", h.url}});
               return json{{"hooks", list}};
             }));
           }));
}

// Registers the routes that list outgoing webhooks and send one of them again.
void deliveryRoutes(httplib::Server& http, Core& core) {
  http.Get("/sandbox/webhooks", guarded(core, [&core](const httplib::Request&, httplib::Response& res) {
             replyJSON(res, 200, core.read([](World& w) {
               json list = json::array();
               // Lists every outbox entry in stored order, whatever its delivery state.
               for (const Outgoing& o : w.outbox) list.push_back(outgoingJson(o));
               return json{{"webhooks", list}};
             }));
           }));

  // Sends a delivery again: as it was (a retry that replays the same bytes) or, with
  // `fresh`, stamped and signed anew.
  http.Post("/sandbox/webhooks/redeliver", guarded(core, [&core](const httplib::Request& req, httplib::Response& res) {
              auto body = bodyObject(req, res);
              if (!body) return;
              auto id = body->find("id");
              // The id must be a JSON integer; a string such as "3" or a missing id gets a 400.
              if (id == body->end() || !id->is_number_integer()) return replyError(res, 400, "name the webhook by its id");
              const bool fresh = body->value("fresh", false);
              // queueRedelivery does the lookup, and any failure it returns is reported as a 404.
              auto queued = core.write([&](World& w) { return queueRedelivery(w, id->get<std::int64_t>(), fresh); });
              if (!queued) return replyError(res, 404, queued.error().message());
              replyJSON(res, 200, {{"webhooks", awaitDeliveries(core, {*queued})}});
            }));
}

}  // namespace

// The only public entry point in this file; it registers the Linear app routes, then the GitHub
// hook routes, then the delivery routes.
void addControlServiceRoutes(httplib::Server& http, Core& core) {
  linearAppRoutes(http, core);
  githubHookRoutes(http, core);
  deliveryRoutes(http, core);
}

}  // namespace kep::sandbox::server
