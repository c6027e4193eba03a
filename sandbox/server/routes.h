#pragma once

// Each file of routes adds its endpoints to the HTTP server.

namespace httplib {
class Server;
}

namespace kep::sandbox::server {

class Core;

void addRelayRoutes(httplib::Server& http, Core& core);     // /v1/...
void addGraphQLRoute(httplib::Server& http, Core& core);    // /v1/linear/graphql
void addGitHubRoutes(httplib::Server& http, Core& core);    // /github/...
void addControlRoutes(httplib::Server& http, Core& core);   // /sandbox/...
void addWebhookRoute(httplib::Server& http, Core& core);    // /sandbox/webhooks/github
void addLinearDirectRoute(httplib::Server& http, Core& core);  // /linear/graphql (personal key or OAuth token)
void addLinearOAuthRoutes(httplib::Server& http, Core& core);  // /linear/oauth/...

}  // namespace kep::sandbox::server
