#pragma once

// The control endpoints under /sandbox/: what a person or a test does in "Linear" and
// "GitHub" (create teams and issues, delegate, prompt, comment, merge...) and what they read
// back. Documented in sandbox/README.md.

#include <functional>
#include <string>

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace kep::sandbox::server {

class Core;

// Wraps a control handler: the control token (when one is set) and, for POST, a JSON
// content type, so a web page in a browser can't drive the sandbox behind its user's back.
std::function<void(const httplib::Request&, httplib::Response&)> guarded(
    Core& core, std::function<void(const httplib::Request&, httplib::Response&)> handler);

void addControlLinearRoutes(httplib::Server& http, Core& core);
void addControlRelayRoutes(httplib::Server& http, Core& core);
void addControlFaultRoutes(httplib::Server& http, Core& core);
// /sandbox/linear/..., /sandbox/github/hooks and /sandbox/webhooks: the outside services' faces.
void addControlServiceRoutes(httplib::Server& http, Core& core);
// GET /sandbox/pulls/<owner>/<repo>/<number> and /sandbox/projects/<id>.
void addControlPageRoutes(httplib::Server& http, Core& core);

}  // namespace kep::sandbox::server
